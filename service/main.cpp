// tessad: serves read-only resources of one repository to local clients over a UNIX socket.
#include <cstdio>

#include "platform/plinth/app.h"
#include "platform/plinth/log.h"
#include "platform/plinth/process.h"
#include "platform/util/util.h"
#include "service/clientGroup.h"
#include "service/commandLine.h"
#include "service/configCheck.h"
#include "service/listener.h"
#include "service/signalHandler.h"
#include "service/socketActivation.h"
#include "service/status/accessLog.h"
#include "service/status/statusLine.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"

namespace {

constexpr int kUsageErrorStatus = 2;
// Unlike the other ends of the process: the service manager must see that the start failed.
constexpr int kStartFailedStatus = 1;

// Only what a plain start does not need ends here; a start goes on.
void RunCommandOtherThanServing(const Tessary::CommandLine& command, const char* program,
                                const std::string& configFile) {
    using Action = Tessary::CommandLine::Action;
    switch (command.action) {
        case Action::kServe:
            return;
        case Action::kHelp:
            Tessary::PrintHelp(stdout, program);
            std::fflush(stdout);
            Plinth::System::QuickExit(0);
        case Action::kVersion:
            Tessary::PrintVersion(stdout);
            std::fflush(stdout);
            Plinth::System::QuickExit(0);
        case Action::kCheck:
            Plinth::System::QuickExit(Tessary::CheckConfiguration(configFile));
        case Action::kUnknownOption:
            std::fprintf(stderr, "%s: unknown option '%s'; try '%s --help'\n", program,
                         command.unknownOption.c_str(), program);
            Plinth::System::QuickExit(kUsageErrorStatus);
        case Action::kTooManyArguments:
            std::fprintf(stderr, "Error: Invalid startup arguments\nUsage: %s [config.xml]\n",
                         program);
            Plinth::System::QuickExit(-1);
    }
}

// The access log is the operator's record, not a condition of serving: without it the service
// serves on.
void OpenAccessLog(Tessary::TsContext& context) {
    std::string path = context.GetAccessLogPath();
    try {
        Tessary::AccessLog::Open(path);
    } catch (const Plinth::Exception& error) {
        Plinth::Service::LogInternal(Plinth::Service::Logger::Root(), Plinth::Service::kLogError,
                                     "Failed to open the access log %1: %2", path, error);
    }
}

void OnExit() {
    Tessary::RestoreSignalHandlers();
    Tessary::AccessLog::Flush();
}

}  // namespace

int main(int argc, char* argv[]) {
    Tessary::SocketActivation::TakeFromEnvironment();
    FeatureState_Init();
    Tessary::BlockHandledSignals();
    Tessary::CommandLine command = Tessary::ParseCommandLine(argc, argv);
    std::string configFile = command.configFile.empty() ? Util_HostPath(Tessary::kDefaultConfigFile)
                                                        : command.configFile;
    RunCommandOtherThanServing(command, argv[0], configFile);

    Tessary::TsContext* context = Tessary::TsContext::GetInstance();
    if (!context->Init(configFile.c_str())) {
        // The reasons are still in the log writer's batch; they must come out first.
        Plinth::Service::FlushLogs();
        std::string prefix(Plinth::Service::StandardErrorPrefix(Plinth::Service::kLogError));
        std::fprintf(stderr, "%sError: Init failed!\n", prefix.c_str());
        context->Terminate(false, kStartFailedStatus);
    }
    OpenAccessLog(*context);
    Tessary::OpenSocketToClientGroup(context->GetListener()->GetPath());
    Plinth::System::SetExitHandler(OnExit);
    Tessary::InstallSignalHandlers();
    context->GetListener()->Start();
    Tessary::SystemdNotify::Ready();
    Tessary::StatusLine::Start();
    Plinth::Service::GetApp().Run();
    context->Terminate(true);
}

// tessad: serves read-only resources of one repository to local clients over a UNIX socket.
#include <cstdio>

#include "platform/plinth/app.h"
#include "platform/plinth/log.h"
#include "platform/plinth/process.h"
#include "platform/util/util.h"
#include "service/listener.h"
#include "service/signalHandler.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"

int main(int argc, char* argv[]) {
    FeatureState_Init();
    Tessary::BlockHandledSignals();
    if (argc > 2) {
        std::fprintf(stderr, "Error: Invalid startup arguments\nUsage: %s [config.xml]\n", argv[0]);
        Plinth::System::QuickExit(-1);
    }
    std::string configFile = argc == 2 ? argv[1] : Util_HostPath(Tessary::kDefaultConfigFile);

    Tessary::TsContext* context = Tessary::TsContext::GetInstance();
    if (!context->Init(configFile.c_str())) {
        // The reasons are still in the log writer's batch; they must come out first.
        Plinth::Service::FlushLogs();
        std::fprintf(stderr, "Error: Init failed!\n");
        context->Terminate(false);
    }
    Plinth::System::SetExitHandler(Tessary::RestoreSignalHandlers);
    Tessary::InstallSignalHandlers();
    context->GetListener()->Start();
    Tessary::SystemdNotify::Ready();
    Tessary::SystemdNotify::Status(context->DescribeServing());
    Plinth::Service::GetApp().Run();
    context->Terminate(true);
}

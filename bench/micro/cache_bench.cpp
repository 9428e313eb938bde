// Cost of the content cache's bookkeeping as it grows: a lookup hit (name, list move, open and
// check of the copy) and a miss (name and index only) with 10 and with 100,000 copies listed,
// and the start-up scan of a directory of 100,000 copies.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/plinth/exception.h"
#include "platform/plinth/log.h"
#include "service/cache/tsCache.h"

namespace {

namespace fs = std::filesystem;

timespec At(int64_t seconds) {
    return {seconds, 0};
}

// The datastore file every copy here was made from, as the service examines it.
struct stat OneByteSource() {
    struct stat status {};
    status.st_dev = 1;
    status.st_ino = 1;
    status.st_mode = S_IFREG | 0644;
    status.st_size = 1;
    status.st_mtim = At(1);
    status.st_ctim = At(1);
    return status;
}

// A cache directory with `count` one-byte copies, made once per size and kept for every run.
class CacheDirectory {
  public:
    explicit CacheDirectory(int64_t count) {
        char pattern[] = "/tmp/tessad-cache-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        path = pattern;
        Plinth::Service::Logger::Root().SetLevel(Plinth::Service::kLogWarning);
        cache = Plinth::MakeRef<Tessary::TsCache>(path.string(), [] { return int64_t{1} << 40; });
        cache->Init();
        for (int64_t index = 0; index < count; ++index) {
            std::string resource = ResourcePath(index);
            Plinth::Ref<Plinth::System::File> file =
                cache->Add(resource, At(1), 1, OneByteSource());
            file->Write("x", 1);
            file->Close();
            cache->Commit(resource, At(1), 1);
        }
    }
    ~CacheDirectory() { fs::remove_all(path); }

    static std::string ResourcePath(int64_t index) {
        return "/repository/images/resource-" + std::to_string(index) + "/disk.vmdk";
    }

    fs::path path;
    Plinth::Ref<Tessary::TsCache> cache;
};

CacheDirectory& DirectoryOf(int64_t count) {
    static CacheDirectory small(10);
    static CacheDirectory large(100000);
    return count == 10 ? small : large;
}

// A hit on a copy in the middle of the list, which the hit then moves to the front.
void BM_LookupHit(benchmark::State& state) {
    CacheDirectory& directory = DirectoryOf(state.range(0));
    int64_t index = 0;
    for (auto _ : state) {
        std::string resource = CacheDirectory::ResourcePath(index);
        benchmark::DoNotOptimize(directory.cache->Lookup(resource, OneByteSource()));
        index = (index + 7) % state.range(0);
    }
}
BENCHMARK(BM_LookupHit)->Arg(10)->Arg(100000);

// A miss touches no file: the name, the lock and the index alone.
void BM_LookupMiss(benchmark::State& state) {
    CacheDirectory& directory = DirectoryOf(state.range(0));
    std::string resource = CacheDirectory::ResourcePath(state.range(0) + 1);
    for (auto _ : state) {
        try {
            directory.cache->Lookup(resource, OneByteSource());
        } catch (const Plinth::Exception& miss) {
            benchmark::DoNotOptimize(miss.what());
        }
    }
}
BENCHMARK(BM_LookupMiss)->Arg(10)->Arg(100000);

void BM_StartupScan(benchmark::State& state) {
    CacheDirectory& directory = DirectoryOf(state.range(0));
    for (auto _ : state) {
        auto rescanned = Plinth::MakeRef<Tessary::TsCache>(directory.path.string(),
                                                           [] { return int64_t{1} << 40; });
        rescanned->Init();
        benchmark::DoNotOptimize(rescanned->GetSnapshot().usedBytes);
    }
    state.SetLabel("files=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_StartupScan)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

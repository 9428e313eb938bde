// Cost of the DataMap work done once per request: encoding and parsing the request a client
// sends, and the success and error responses the service sends back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/lib/request.h"
#include "lib/dataMap/dataMapHolder.h"

namespace {

using namespace Tessary::Client;

const FetchRequest kTypicalRequest{
    "/vm-templates/ubuntu/disk-0001.vmdk",
    "^/vm-templates/(ubuntu|debian)/[a-z0-9-]+\\.(vmdk|json)$|^/iso/.*",  // ~60 bytes
    "^/vm-templates/.*/(secrets|private)/.*|.*\\.(key|pem)$|^/tmp/.*",    // ~60 bytes
};

// Encoded responses without their length word, as the parser is handed them.
std::string Encode(DataMapHolder& map) {
    char* buffer = nullptr;
    uint32_t length = 0;
    if (map.Serialize(buffer, length) != DmSuccess) {
        std::abort();
    }
    std::string bytes(buffer + 4, length - 4);
    std::free(buffer);
    return bytes;
}

void SetErrorMessage(DataMapHolder& map, const char* text) {
    char* copy = strdup(text);
    if (map.SetString(kFieldErrorMessage, copy, static_cast<int32_t>(std::strlen(text))) !=
        DmSuccess) {
        std::free(copy);
    }
}

// Builds and serializes a response the way the service does for each request.
template <bool kError>
void BuildResponse(benchmark::State& state) {
    for (auto _ : state) {
        DataMapHolder map;
        if constexpr (kError) {
            map.SetInt64(kFieldErrorCode, 2);
            SetErrorMessage(map, "Resource not found");
        } else {
            map.SetInt64(kFieldErrorCode, 0);
            map.SetInt64(kFieldContentSize, 1 << 30);
        }
        char* buffer = nullptr;
        uint32_t length = 0;
        map.Serialize(buffer, length);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
}

// Parses a response the way the client does and reads its fields.
void ParseResponse(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        DataMapHolder map(bytes.data(), static_cast<uint32_t>(bytes.size()));
        int64_t errorCode = -1;
        int64_t contentSize = -1;
        const char* message = nullptr;
        uint32_t messageLength = 0;
        map.GetInt64(kFieldErrorCode, errorCode);
        map.GetInt64(kFieldContentSize, contentSize);
        map.GetString(kFieldErrorMessage, message, messageLength);
        benchmark::DoNotOptimize(errorCode + contentSize + messageLength);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeRequest(benchmark::State& state) {
    for (auto _ : state) {
        std::string encoded = EncodeFetchRequest(kTypicalRequest);
        benchmark::DoNotOptimize(encoded.data());
    }
}

// What the service does with a request: parse it and copy out the path and both rule sets.
void BM_ParseRequest(benchmark::State& state) {
    std::string encoded = EncodeFetchRequest(kTypicalRequest);
    const char* fields = encoded.data() + 4;
    auto length = static_cast<uint32_t>(encoded.size() - 4);
    for (auto _ : state) {
        DataMapHolder map(fields, length);
        int64_t command = 0;
        map.GetInt64(kFieldCommand, command);
        std::string copies[3];
        const uint32_t ids[3] = {kFieldResource, kFieldGrantRules, kFieldDenyRules};
        for (int i = 0; i < 3; ++i) {
            const char* bytes = nullptr;
            uint32_t size = 0;
            if (map.GetString(ids[i], bytes, size) == DmSuccess) {
                copies[i].assign(bytes, size);
            }
        }
        benchmark::DoNotOptimize(copies);
    }
    state.SetLabel(std::to_string(encoded.size()) + " bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void BM_BuildSuccessResponse(benchmark::State& state) {
    BuildResponse<false>(state);
}
void BM_BuildErrorResponse(benchmark::State& state) {
    BuildResponse<true>(state);
}

void BM_ParseSuccessResponse(benchmark::State& state) {
    DataMapHolder map;
    map.SetInt64(kFieldErrorCode, 0);
    map.SetInt64(kFieldContentSize, 1 << 30);
    ParseResponse(state, Encode(map));
}

void BM_ParseErrorResponse(benchmark::State& state) {
    DataMapHolder map;
    map.SetInt64(kFieldErrorCode, 2);
    SetErrorMessage(map, "Resource not found");
    ParseResponse(state, Encode(map));
}

BENCHMARK(BM_EncodeRequest);
BENCHMARK(BM_ParseRequest);
BENCHMARK(BM_BuildSuccessResponse);
BENCHMARK(BM_ParseSuccessResponse);
BENCHMARK(BM_BuildErrorResponse);
BENCHMARK(BM_ParseErrorResponse);

}  // namespace

BENCHMARK_MAIN();

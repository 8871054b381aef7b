// Replays fuzz inputs through a fuzz target without libFuzzer: every file named on the command
// line (or found in a directory named there) is given to LLVMFuzzerTestOneInput once. Runs in a
// scratch directory, since the targets create files. The test fails by crashing, as under the
// fuzzer; sanitizer builds also catch what the fuzzer's sanitizers would.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path p = std::filesystem::absolute(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) inputs.push_back(e.path().string());
        } else {
            inputs.push_back(p.string());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    char pattern[] = "/tmp/kestrune-replay-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr || ::chdir(dir) != 0) return 2;
    if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);
    // The targets' own output (loader summaries, engine messages) is not the test's output.
    std::fflush(stdout);
    const int out = ::dup(1), err = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        ::dup2(null, 1);
        if (std::getenv("REPLAY_VERBOSE") == nullptr) ::dup2(null, 2);
        (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out, 1);
        ::dup2(err, 2);
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    ::chdir("/");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

// Runs a fuzz target over saved inputs without libFuzzer, so that any compiler can replay a corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay_file(const std::filesystem::path& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (error || !in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    // Exactly the input's size on the heap, so that a sanitizer sees any read past its end.
    std::vector<std::uint8_t> input(size);
    if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()))) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|DIRECTORY...\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    bool failed = false;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, error)) {
                if (entry.is_regular_file()) {
                    failed |= !replay_file(entry.path());
                    ++replayed;
                }
            }
        } else {
            failed |= !replay_file(arg);
            ++replayed;
        }
        if (error) {
            std::fprintf(stderr, "cannot list %s: %s\n", argv[i], error.message().c_str());
            failed = true;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    // An empty corpus would make the replay pass without running anything.
    return failed || replayed == 0 ? 1 : 0;
}

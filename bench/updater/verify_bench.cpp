// Verifying a release artifact: the updater's Minisign check against
// `minisign -V` on the same file in the same run, with the peak memory of each.
// Usage: bench_verify [MiB] (default 100).

#include "updater/minisign.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorvik::updater;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_kib_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux, ru_maxrss is in kilobytes and only ever grows, so each reading is the peak so far.
    return u.ru_maxrss;
}

int run(const std::string& command) {
    // Returns the shell's wait status, so any failure, including a missing minisign, is nonzero.
    return std::system(command.c_str());
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 100;
    char dir_template[] = "/tmp/quorvik-verify-bench-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string file = dir + "/artifact.tar.gz", pub = dir + "/k.pub", sec = dir + "/k.key";
    {
        std::ofstream out(file, std::ios::binary);
        // A fixed seed gives the same artifact contents on every run.
        std::mt19937_64 rng(1);
        // 1 << 17 words of 8 bytes make 1 MiB, so the file is mib MiB.
        std::vector<std::uint64_t> block(1 << 17);
        for (long i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
        }
    }
    // -W creates a key without a password, so signing needs no input.
    if (run("minisign -G -W -p " + pub + " -s " + sec + " >/dev/null 2>&1") != 0 ||
        run("minisign -S -s " + sec + " -m " + file + " -t bench >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "minisign is needed\n");
        return 1;
    }
    auto key = parse_public_key(slurp(pub));
    auto sig = parse_signature(slurp(file + ".minisig"));
    if (!key || !sig) return 1;

    // The peak before verifying includes the key and signature parsing. What follows shows only
    // the growth caused by verify_file.
    long before = peak_kib_self();
    double ours = 1e9, theirs = 1e9;
    // Three rounds, keeping each tool's fastest time. The two tools alternate, so both see the
    // same page cache state.
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        auto ok = verify_file(*key, *sig, file);
        ours = std::min(ours, seconds_since(start));
        if (!ok) {
            std::fprintf(stderr, "verification failed: %s\n", ok.error().c_str());
            return 1;
        }
        start = Clock::now();
        if (run("minisign -V -q -p " + pub + " -m " + file) != 0) return 1;
        theirs = std::min(theirs, seconds_since(start));
    }
    rusage children{};
    // ru_maxrss here is the largest peak of any waited-for child. That includes the shells and the
    // minisign key and signing runs, not only the -V runs.
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("artifact %ld MiB\n", mib);
    std::printf("updater verify   %.3f s  peak RSS growth %ld KiB\n", ours,
                peak_kib_self() - before);
    std::printf("minisign -V      %.3f s  peak RSS %ld KiB\n", theirs, children.ru_maxrss);
    std::printf("ratio            %.2f (goal <= 1.20)\n", ours / theirs);
    run("rm -rf " + dir);
    // Exits with 2 when the ratio is above the goal, and with 0 otherwise.
    return ours / theirs <= 1.2 ? 0 : 2;
}

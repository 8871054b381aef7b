// Timing of the orvandel tool on a large sample database: compile, init, load of N employees
// (one unique key, one key with duplicates, one set) with their departments, check and dump.
//
//   bench_load_sample [EMPLOYEES]      (default 1000000; the data is made in a temporary folder)
//
// Each step runs the built orvandel program; the wall time of each is printed, with the peak
// memory of the load and the check as the kernel reports it for the child processes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string orvandel() {
    return std::string(KESTRUNE_BINARY_DIR) + "/bin/orvandel";
}

double run(const std::string& what, const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", what.c_str(), rc, command.c_str());
        std::exit(1);
    }
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("%-28s %9.3f s   (largest child so far: %ld MiB)\n", what.c_str(), seconds,
                ru.ru_maxrss / 1024);
    return seconds;
}

// Deterministic rows: the same file for the same count.
void write_csv(const std::string& dir, long employees) {
    long departments = employees / 2000 < 8 ? 8 : employees / 2000;
    std::FILE* d = std::fopen((dir + "/departments.csv").c_str(), "w");
    std::FILE* e = std::fopen((dir + "/employees.csv").c_str(), "w");
    if (d == nullptr || e == nullptr) std::exit(1);
    std::fprintf(d, "dept_code,dept_name,location,budget\n");
    for (long i = 0; i < departments; ++i)
        std::fprintf(d, "D%04ld,Division %ld,Utrecht,%ld.00\n", i, i, 100000 + i);
    static const char* const kSurnames[] = {"Andersen", "Becker", "Costa",  "Dubois", "Eriksen",
                                            "Fischer",  "Garcia", "Hansen", "Jensen", "Larsen",
                                            "Meyer",    "Nowak",  "Olsen",  "Rossi"};
    std::fprintf(e, "emp_no,surname,first_name,grade,hired,salary,street,city,postcode,staff\n");
    unsigned long long x = 88172645463325252ULL;
    for (long i = 0; i < employees; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::fprintf(
            e,
            "%ld,%s,Emma,%c,%04llu-%02llu-%02llu,%llu.50,%llu Harbour Road,Bergen,5003,D%04llu\n",
            1000 + i, kSurnames[x % 14], static_cast<char>('A' + x % 5), 1990 + x % 35, 1 + x % 12,
            1 + x % 28, 30000 + x % 60000, 1 + x % 200,
            x % static_cast<unsigned long long>(departments));
    }
    std::fclose(d);
    std::fclose(e);
    std::FILE* m = std::fopen((dir + "/sample.load").c_str(), "w");
    std::fprintf(m, "employee employees.csv\ndepartment departments.csv\n");
    std::fclose(m);
}

}  // namespace

int main(int argc, char** argv) {
    long employees = argc > 1 ? std::atol(argv[1]) : 1000000;
    char tmpl[] = "/tmp/bench_load_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    write_csv(dir, employees);
    std::string cd = "cd " + dir + " && ";
    std::string tool = orvandel();
    std::printf("orvandel on %ld employees in %s\n", employees, dir.c_str());
    run("compile sample.ddl",
        cd + tool + " compile " + KESTRUNE_SOURCE_DIR + "/samples/sample.ddl");
    run("init", cd + tool + " init sample");
    run("load", cd + tool + " load sample -m sample.load > /dev/null");
    run("check", cd + tool + " check sample > /dev/null");
    run("dump employee", cd + tool + " dump sample employee > /dev/null");
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

// How quickly the console answers: the wall time of a client that is piped
// a number of "echo" lines and ends at the end of its input, start-up and
// shut-down included, each run in a fresh working directory. Given a second
// client program, the two run in turn in the same run (A B A B ...) and the
// ratio of their best times is printed.
//
//   ./bench/console_bench [-n lines, default 1000] [-r rounds, default 3] [client [other client]]
//
// The client defaults to the one built beside the benchmark.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Contestant {
  std::string program;
  std::vector<double> seconds;
  bool outputComplete = true;
  std::string difference;  // the first output line that differed, when one did
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line of output that differs from expected ("" when they agree),
// so a run that differs says why (a port another program holds, say).
std::string firstDifference(const std::string& output, const std::string& expected) {
  std::istringstream got(output), want(expected);
  std::string a, b;
  while (true) {
    bool more = static_cast<bool>(std::getline(got, a)), wanted = static_cast<bool>(std::getline(want, b));
    if (!more && !wanted) return "";
    if (!more || !wanted || a != b) return more ? "\"" + a + "\"" : "(output ended)";
  }
}

// Runs the client once in a new directory under base with the input file as
// its standard input; answers the wall time, or a negative value when it
// could not be run. difference is empty when every line was answered in
// order, else the first line that was not.
double runOnce(const std::string& program, const std::string& input, const std::string& expected,
               const std::filesystem::path& base, std::string& difference) {
  std::string dirTemplate = (base / "console_bench.XXXXXX").string();
  if (!mkdtemp(dirTemplate.data())) return -1;
  std::filesystem::path dir = dirTemplate;
  std::string outPath = (dir / "out.txt").string();
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open(input.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || null < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  difference = WIFEXITED(status) ? firstDifference(readFile(outPath), expected) : "(no normal exit)";
  std::filesystem::remove_all(dir);
  return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? seconds : -1;
}

double best(const Contestant& c) { return *std::min_element(c.seconds.begin(), c.seconds.end()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 1000, rounds = 3;
  int opt;
  while ((opt = getopt(argc, argv, "n:r:")) != -1) {
    if (opt == 'n') lines = std::max(1, atoi(optarg));
    else if (opt == 'r') rounds = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: %s [-n lines] [-r rounds] [client [other client]]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Contestant> contestants;
  for (int i = optind; i < argc && contestants.size() < 2; ++i) contestants.push_back({argv[i], {}, true, {}});
  if (contestants.empty()) contestants.push_back({TESSMAR_CLIENT, {}, true, {}});

  const char* tmp = getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  std::string input = (base / ("console_bench." + std::to_string(getpid()) + ".in")).string();
  // A fresh directory has no upload queue to load, and the client says so first.
  std::string text, expected = "Upload Queue not loaded\n";
  for (int i = 1; i <= lines; ++i) {
    text += "echo line " + std::to_string(i) + "\n";
    expected += "> line " + std::to_string(i) + "\n";
  }
  expected += "> \n";  // the prompt that meets the end of input
  std::ofstream(input, std::ios::binary) << text;

  for (int round = 0; round < rounds; ++round) {
    for (Contestant& c : contestants) {
      std::string difference;
      double s = runOnce(c.program, input, expected, base, difference);
      if (s < 0) {
        fprintf(stderr, "cannot run %s\n", c.program.c_str());
        std::filesystem::remove(input);
        return 1;
      }
      c.seconds.push_back(s);
      if (!difference.empty() && c.outputComplete) c.difference = difference;
      c.outputComplete = c.outputComplete && difference.empty();
    }
  }
  std::filesystem::remove(input);

  printf("%d piped \"echo\" lines, whole run of the client, %d rounds each\n", lines, rounds);
  for (const Contestant& c : contestants) {
    printf("%-40s best %8.3f s  median %8.3f s  %7.1f lines/s  output %s\n", c.program.c_str(), best(c),
           median(c.seconds), lines / best(c), c.outputComplete ? "complete, in order" : "DIFFERS");
  }
  if (contestants.size() == 2)
    printf("ratio of best times, first / second: %.1f\n", best(contestants[0]) / best(contestants[1]));
  for (const Contestant& c : contestants)
    if (!c.outputComplete) fprintf(stderr, "%s: first differing line %s\n", c.program.c_str(), c.difference.c_str());
  for (const Contestant& c : contestants)
    if (!c.outputComplete) return 1;
  return 0;
}

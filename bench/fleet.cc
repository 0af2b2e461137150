// mbfleet: many clients on one store at once, for a bounded time.
//
//   mbfleet --work DIR [--sqlite] [--pg ADMIN_URI] [--clients 1,4,8,16]
//           [--mix OWN+SHARED+EXPORTERS] [--seconds 30] [--markdown FILE]
//           [--least-wait MS] [--one-export-folder] [--detail]
//
// Per engine (SQLite when --sqlite or no --pg is given; PostgreSQL with
// --pg, on that server) and per client count N, a fresh store (a new file,
// or a new database) gets one subtree of the fleet shape per importing
// group, each filled once before the clock starts. Then N forked processes,
// each with its own connections made through the library as mbport makes
// them, work until the time is up: importers overwrite a subtree with the
// two variants of its port file in turn (every value changes), exporters
// export the subtrees in turn and check each export against both variant
// files byte for byte. An import's lock wait is the time
// CFile2Metabase::init() takes: connecting, opening the root for writing
// (the write lock, waited for up to the importer's time-out, or the store's
// METABASE_WAIT_MS when longer) and opening the file. An export that is
// neither variant fails the run (exit 1) after the table is printed.
//
// --mix runs that one division of clients instead of the --clients counts.
// --least-wait sets METABASE_WAIT_MS for the clients.
// Each exporter writes its files in a folder of its own unless
// --one-export-folder puts them all in one. --detail adds each client's
// figures and the lock waits by range.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/limits.h"
#include "bench/pg_limits.h"
#include "bench/report_text.h"
#include "bench/shape.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/startup.h"
#include "platform/utf.h"
#include "port/exporter.h"
#include "port/importer.h"
#include "store/registration.h"
#include "store/settings.h"

namespace mb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The write lock wait an import asks for (kRootOpenTimeoutMs in
// port/importer.cc), for the target line.
constexpr std::uint32_t kDefaultWaitMs = 1000;
// The least wait README's recipe for a fleet sets (METABASE_WAIT_MS).
constexpr std::uint32_t kFleetRecipeWaitMs = 10000;
constexpr const char* kPgDatabase = "mbfleet_store";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "mbfleet: %s\n", message.c_str());
  std::exit(1);
}

class NullConsole : public Console {
 public:
  int Print(std::u16string_view text) override {
    return static_cast<int>(text.size());
  }
  bool Flush() override { return true; }
};

// How N clients divide into roles: at 16, 6 importers of their own
// subtrees, 2 of one shared subtree and 8 exporters; fewer or more keep
// those shares as far as whole clients go. A shared subtree has at least
// two importers, so a share of one becomes two.
struct Mix {
  int own = 0, shared = 0, exporters = 0;
  int subtrees() const { return own + (shared > 0 ? 1 : 0); }
  int importers() const { return own + shared; }
};

Mix MixFor(int n) {
  Mix m;
  m.exporters = n / 2;
  m.shared = n / 8;
  if (m.shared == 1) m.shared = 2;
  m.own = n - m.exporters - m.shared;
  return m;
}

std::string MixText(const Mix& m) {
  return std::to_string(m.own) + " own + " + std::to_string(m.shared) +
         " shared + " + std::to_string(m.exporters) + " exp";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A subtree and the two variant port files of it, which differ in every
// value byte.
struct Subtree {
  std::string path;  // e.g. /fleet/own0
  std::string files[2];
  std::string bytes[2];
};

Subtree MakeSubtree(const std::string& work, const std::string& name) {
  Shape shape;
  if (!FindShape("fleet", &shape)) Die("no fleet shape");
  Subtree t;
  t.path = Utf16ToUtf8(shape.root) + "/" + name;
  shape.root = U16(t.path);
  for (int v = 0; v < 2; ++v) {
    shape.variant = v;
    t.files[v] = work + "/" + name + "-" + std::to_string(v) + ".dat";
    if (std::string e = GeneratePortFile(shape, t.files[v]); !e.empty()) Die(e);
    t.bytes[v] = ReadWhole(t.files[v]);
  }
  return t;
}

enum class Role { kOwn, kShared, kExporter };

struct Client {
  int index = 0;
  Role role = Role::kOwn;
  int subtree = 0;  // importers: the one they write; exporters: the first
};

// One line of a client's record file per operation, fields separated by
// tabs (texts have none: Clean).
std::string Clean(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

struct ImportRecord {
  bool ok = false;
  double start_ms = 0;  // when init() was called, from the start of the run
  double wait_ms = 0;   // init()
  double hold_ms = 0;   // importData() and close(): the lock held
  std::string text;     // the result, empty on success
  std::string reason;   // the store's reason for a failure
};

enum class Exported { kOk, kInconsistent, kFailed };

struct ExportRecord {
  Exported outcome = Exported::kOk;
  int variant = -1;  // which file it equals, when it does
  std::string text;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

ImportRecord ImportOnce(const std::string& key, const std::string& file,
                        Clock::time_point began) {
  NullConsole null;
  ImportRecord rec;
  // As importFromFile does it, with the init() call timed.
  CFile2Metabase importer(null);
  const auto t0 = Clock::now();
  std::u16string result = importer.init(U16(file));
  const auto t1 = Clock::now();
  rec.start_ms = Ms(t0 - began);
  rec.wait_ms = Ms(t1 - t0);
  if (!result.empty()) {
    rec.text = "CFile2Metabase::init() failed (" + Utf16ToUtf8(result) + ")";
    rec.reason = Utf16ToUtf8(TakeErrorDescription());
    return rec;
  }
  result = importer.importData(U16(key));
  std::u16string closing = importer.close();
  rec.hold_ms = Ms(Clock::now() - t1);
  if (result.empty()) result = closing;
  rec.ok = result.empty();
  rec.text = Utf16ToUtf8(result);
  if (!rec.ok) rec.reason = Utf16ToUtf8(importer.failure_reason());
  (void)TakeErrorDescription();
  return rec;
}

// The offset of the first byte where a and b differ.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
  const auto n = std::min(a.size(), b.size());
  const auto at = std::mismatch(a.begin(), a.begin() + n, b.begin());
  return static_cast<std::size_t>(at.first - a.begin());
}

ExportRecord ExportOnce(const Subtree& t, const std::string& out) {
  NullConsole null;
  ExportRecord rec;
  const std::u16string result = exportToFile(U16(t.path), U16(out), null);
  const std::u16string why = TakeErrorDescription();
  if (!result.empty()) {
    rec.outcome = Exported::kFailed;
    rec.text = Utf16ToUtf8(result);
    if (!why.empty()) rec.text += " — " + Utf16ToUtf8(why);
    return rec;
  }
  const std::string got = ReadWhole(out);
  for (int v = 0; v < 2; ++v) {
    if (got == t.bytes[v]) {
      rec.variant = v;
      return rec;
    }
  }
  rec.outcome = Exported::kInconsistent;
  rec.text = t.path + ": " + std::to_string(got.size()) +
             " bytes, first differs from variant 0 at " +
             std::to_string(FirstDifference(got, t.bytes[0])) +
             ", from variant 1 at " +
             std::to_string(FirstDifference(got, t.bytes[1]));
  return rec;
}

// What a forked child runs; its exit status is what the parent sees.
[[noreturn]] void Child(const std::function<bool()>& work) {
  const bool ok = work();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

pid_t Fork(const std::function<bool()>& work) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) Child(work);
  return pid;
}

[[nodiscard]] bool Exited0(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Before the clock: every subtree imported once, then exported and checked,
// so that a failed check in the run is the run's.
[[nodiscard]] bool Fill(const std::string& location,
                        const std::vector<Subtree>& subtrees,
                        const std::string& work) {
  RegisterMetabaseStore(location);
  NullConsole null;
  for (const Subtree& t : subtrees) {
    const std::u16string r = importFromFile(U16(t.path), U16(t.files[0]), null);
    if (!r.empty()) {
      std::fprintf(stderr, "mbfleet: filling %s: %s (%s)\n", t.path.c_str(),
                   Utf16ToUtf8(r).c_str(),
                   Utf16ToUtf8(TakeErrorDescription()).c_str());
      return false;
    }
    const ExportRecord check = ExportOnce(t, work + "/fill-check.dat");
    if (check.outcome != Exported::kOk || check.variant != 0) {
      std::fprintf(stderr,
                   "mbfleet: %s: the export after filling is not the file "
                   "imported (%s)\n",
                   t.path.c_str(), check.text.c_str());
      return false;
    }
  }
  return true;
}

// The start signal: the start and the deadline, as steady clock times,
// which all processes of the machine share.
struct Start {
  std::int64_t began_ns, deadline_ns;
};

// Reads the start signal the parent sends when all clients are forked.
[[nodiscard]] bool AwaitStart(int fd, Start* start) {
  auto* bytes = reinterpret_cast<char*>(start);
  std::size_t got = 0;
  while (got < sizeof *start) {
    const ssize_t n = read(fd, bytes + got, sizeof *start - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[nodiscard]] bool RunClient(const Client& c, const std::string& location,
                             const std::vector<Subtree>& subtrees, int start_fd,
                             const std::string& out,
                             const std::string& records) {
  RegisterMetabaseStore(location);
  Start start;
  if (!AwaitStart(start_fd, &start)) return false;
  close(start_fd);
  const Clock::time_point began{std::chrono::nanoseconds(start.began_ns)};
  const Clock::time_point deadline{std::chrono::nanoseconds(start.deadline_ns)};
  std::ostringstream log;
  log.precision(10);
  // Importers start with the variant the fill did not write; the two of a
  // shared subtree start apart.
  int variant = c.role == Role::kShared ? 1 + c.index % 2 : 1;
  for (long op = 0; Clock::now() < deadline; ++op) {
    if (c.role == Role::kExporter) {
      const Subtree& t = subtrees[static_cast<std::size_t>(
          (c.subtree + op) % static_cast<long>(subtrees.size()))];
      const ExportRecord r = ExportOnce(t, out);
      log << "E\t" << static_cast<int>(r.outcome) << '\t' << r.variant << '\t'
          << Clean(r.text) << '\n';
    } else {
      const Subtree& t = subtrees[static_cast<std::size_t>(c.subtree)];
      const ImportRecord r = ImportOnce(t.path, t.files[variant % 2], began);
      if (r.ok) ++variant;
      log << "I\t" << r.ok << '\t' << r.start_ms << '\t' << r.wait_ms << '\t'
          << r.hold_ms << '\t' << Clean(r.text) << '\t' << Clean(r.reason)
          << '\n';
    }
  }
  std::ofstream file(records, std::ios::trunc);
  file << log.str();
  return static_cast<bool>(file.flush());
}

struct ClientResult {
  Client client;
  bool exited_ok = false;
  std::vector<ImportRecord> imports;
  std::vector<ExportRecord> exports;
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

[[nodiscard]] bool ReadRecords(const std::string& path, ClientResult* r) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = Fields(line);
    if (f[0] == "I" && f.size() == 7) {
      ImportRecord rec;
      rec.ok = f[1] == "1";
      rec.start_ms = std::atof(f[2].c_str());
      rec.wait_ms = std::atof(f[3].c_str());
      rec.hold_ms = std::atof(f[4].c_str());
      rec.text = f[5];
      rec.reason = f[6];
      r->imports.push_back(rec);
    } else if (f[0] == "E" && f.size() == 4) {
      ExportRecord rec;
      rec.outcome = static_cast<Exported>(std::atoi(f[1].c_str()));
      rec.variant = std::atoi(f[2].c_str());
      rec.text = f[3];
      r->exports.push_back(rec);
    } else {
      return false;
    }
  }
  return true;
}

struct Run {
  std::string engine;
  int clients = 0;
  Mix mix;
  double seconds = 0;  // from the start to the last client's exit
  std::vector<ClientResult> results;
  bool complete = true;  // every client exited well and left its records
};

// Where exporter i writes its export: a folder of its own, or with
// one_folder a folder all exporters share. Exports into one folder fail at
// times, which is not the store's doing: the leftover sweep of one export
// can remove another's new file after that one unlocked it and before it
// renamed it over its target (port/file_writer.cc).
std::string ExportFile(const std::string& work, int i, bool one_folder) {
  const std::string folder =
      one_folder ? work + "/exports" : work + "/exports-" + std::to_string(i);
  std::filesystem::create_directories(folder);
  return folder + "/export-" + std::to_string(i) + ".dat";
}

// Forks the clients, starts them together and collects what they did.
Run RunFleet(const std::string& engine, const Mix& mix, double seconds,
             const std::string& location, const std::vector<Subtree>& subtrees,
             const std::string& work, bool one_export_folder) {
  Run run;
  run.engine = engine;
  run.mix = mix;
  const int n = mix.importers() + mix.exporters;
  run.clients = n;
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) {
    Client c;
    c.index = i;
    if (i < run.mix.own) {
      c.role = Role::kOwn;
      c.subtree = i;
    } else if (i < run.mix.importers()) {
      c.role = Role::kShared;
      c.subtree = run.mix.own;
    } else {
      c.role = Role::kExporter;
      c.subtree = (i - run.mix.importers()) % run.mix.subtrees();
    }
    clients.push_back(c);
  }
  int start[2];
  if (pipe(start) != 0) Die("pipe failed");
  std::vector<pid_t> pids;
  for (const Client& c : clients) {
    const std::string records =
        work + "/client-" + std::to_string(c.index) + ".txt";
    std::filesystem::remove(records);
    const std::string out = ExportFile(work, c.index, one_export_folder);
    pids.push_back(Fork([&, records, out] {
      close(start[1]);
      return RunClient(c, location, subtrees, start[0], out, records);
    }));
  }
  close(start[0]);
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               t.time_since_epoch())
        .count();
  };
  const Start signal{ns(began), ns(deadline)};
  // One write, below the pipe's atomic size: each client reads one copy.
  std::string message;
  for (int i = 0; i < n; ++i) {
    message.append(reinterpret_cast<const char*>(&signal), sizeof signal);
  }
  if (write(start[1], message.data(), message.size()) !=
      static_cast<ssize_t>(message.size())) {
    Die("cannot start the clients");
  }
  close(start[1]);
  // A client still there long after the deadline is stuck: it is killed
  // and the run is incomplete.
  auto give_up = deadline + std::chrono::seconds(120);
  std::vector<bool> done(pids.size(), false);
  std::vector<bool> ok(pids.size(), false);
  std::size_t left = pids.size();
  while (left > 0) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] == pid && !done[i]) {
          done[i] = true;
          ok[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          --left;
        }
      }
      continue;
    }
    if (Clock::now() > give_up) {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (!done[i]) {
          std::fprintf(stderr, "mbfleet: client %zu is stuck: killed\n", i);
          kill(pids[i], SIGKILL);
        }
      }
      give_up += std::chrono::hours(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.seconds = Ms(Clock::now() - began) / 1000.0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ClientResult r;
    r.client = clients[i];
    r.exited_ok =
        ok[i] &&
        ReadRecords(work + "/client-" + std::to_string(i) + ".txt", &r);
    if (!r.exited_ok) {
      std::fprintf(stderr, "mbfleet: client %zu did not finish well\n", i);
      run.complete = false;
    }
    run.results.push_back(std::move(r));
  }
  std::filesystem::remove_all(work + "/exports");
  for (const Client& c : clients) {
    std::filesystem::remove_all(work + "/exports-" + std::to_string(c.index));
  }
  return run;
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Figures {
  long attempted = 0, succeeded = 0;
  std::map<std::string, long> failed_by_text;
  std::map<std::string, std::string> reason_of;  // an example per text
  std::vector<double> waits, ok_waits, holds;
  long per_importer_min = 0, per_importer_max = 0;
  long exports = 0, checked = 0, inconsistent = 0;
  std::map<std::string, long> export_failures;
  std::vector<std::string> inconsistencies;
  double rate = 0;  // successful imports per second
  // Overtaking: an attempt is overtaken by each successful import of
  // another client that called init() later and had the lock sooner (before
  // the attempt had it, or gave up). A queue lets none overtake but by the
  // jitter of connecting, which comes before the queue.
  long overtaken_attempts = 0;  // attempts overtaken at least once
  double overtakes_per_failure = 0;
  long most_overtakes = 0;
  double success_pct() const {
    return attempted ? 100.0 * static_cast<double>(succeeded) /
                           static_cast<double>(attempted)
                     : 0;
  }
};

Figures Compute(const Run& run) {
  Figures f;
  bool first = true;
  for (const ClientResult& r : run.results) {
    long ok = 0;
    for (const ImportRecord& i : r.imports) {
      ++f.attempted;
      f.waits.push_back(i.wait_ms);
      if (i.ok) {
        ++ok;
        f.ok_waits.push_back(i.wait_ms);
        f.holds.push_back(i.hold_ms);
      } else {
        ++f.failed_by_text[i.text];
        if (!i.reason.empty()) f.reason_of.emplace(i.text, i.reason);
      }
    }
    f.succeeded += ok;
    if (r.client.role != Role::kExporter) {
      f.per_importer_min = first ? ok : std::min(f.per_importer_min, ok);
      f.per_importer_max = first ? ok : std::max(f.per_importer_max, ok);
      first = false;
    }
    for (const ExportRecord& e : r.exports) {
      ++f.exports;
      if (e.outcome == Exported::kFailed) {
        ++f.export_failures[e.text];
      } else {
        ++f.checked;
      }
      if (e.outcome == Exported::kInconsistent) {
        ++f.inconsistent;
        if (f.inconsistencies.size() < 5) f.inconsistencies.push_back(e.text);
      }
    }
  }
  f.rate = run.seconds > 0 ? static_cast<double>(f.succeeded) / run.seconds : 0;
  struct Attempt {
    int client;
    double start, end;
    bool ok;
  };
  std::vector<Attempt> all;
  for (const ClientResult& r : run.results) {
    for (const ImportRecord& i : r.imports) {
      all.push_back({r.client.index, i.start_ms, i.start_ms + i.wait_ms, i.ok});
    }
  }
  std::sort(all.begin(), all.end(), [](const Attempt& a, const Attempt& b) {
    return a.start < b.start;
  });
  long failures = 0, failure_overtakes = 0;
  for (std::size_t a = 0; a < all.size(); ++a) {
    long overtakes = 0;
    for (std::size_t b = a + 1; b < all.size() && all[b].start < all[a].end;
         ++b) {
      overtakes += all[b].ok && all[b].client != all[a].client &&
                   all[b].end < all[a].end;
    }
    f.overtaken_attempts += overtakes > 0;
    f.most_overtakes = std::max(f.most_overtakes, overtakes);
    if (!all[a].ok) {
      ++failures;
      failure_overtakes += overtakes;
    }
  }
  if (failures > 0) {
    f.overtakes_per_failure =
        static_cast<double>(failure_overtakes) / static_cast<double>(failures);
  }
  return f;
}

std::string EngineName(const std::string& engine) {
  return engine == "pg" ? "PostgreSQL" : "SQLite";
}

// Lock waits of every attempt, by range, for --detail.
std::string WaitHistogram(const std::vector<double>& waits) {
  const double edges[] = {10, 50, 100, 250, 500, 900, 1000, 1100};
  std::vector<long> counts(std::size(edges) + 1, 0);
  for (double w : waits) {
    std::size_t b = 0;
    while (b < std::size(edges) && w >= edges[b]) ++b;
    ++counts[b];
  }
  std::string out = "lock wait ms:";
  double from = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    out += " [" + Fixed(from, 0) +
           (b < std::size(edges) ? "," + Fixed(edges[b], 0) + ")" : ",∞)") +
           " " + std::to_string(counts[b]);
    if (b < std::size(edges)) from = edges[b];
  }
  return out;
}

std::string Detail(const Run& run) {
  std::string out = EngineName(run.engine) + ", " +
                    std::to_string(run.clients) +
                    " clients: " + WaitHistogram(Compute(run).waits) + "\n";
  for (const ClientResult& r : run.results) {
    const Client& c = r.client;
    out += "  client " + std::to_string(c.index) + " ";
    if (c.role == Role::kExporter) {
      long v[2] = {0, 0};
      for (const ExportRecord& e : r.exports) {
        if (e.variant == 0 || e.variant == 1) ++v[e.variant];
      }
      out += "exporter: " + std::to_string(r.exports.size()) +
             " exports, variant 0/1 seen " + std::to_string(v[0]) + "/" +
             std::to_string(v[1]) + "\n";
      continue;
    }
    std::vector<double> waits;
    long ok = 0;
    int streak = 0, worst_streak = 0;
    for (const ImportRecord& i : r.imports) {
      waits.push_back(i.wait_ms);
      ok += i.ok;
      streak = i.ok ? 0 : streak + 1;
      worst_streak = std::max(worst_streak, streak);
    }
    out += std::string(c.role == Role::kOwn ? "own" : "shared") +
           " importer of subtree " + std::to_string(c.subtree) + ": " +
           std::to_string(ok) + "/" + std::to_string(r.imports.size()) +
           " ok, wait p50 " + Fixed(Percentile(waits, 50), 1) + " p99 " +
           Fixed(Percentile(waits, 99), 1) + " max " +
           Fixed(Percentile(waits, 100), 1) + " ms, longest run of failures " +
           std::to_string(worst_streak) + "\n";
  }
  return out;
}

// least_wait_ms: the store's METABASE_WAIT_MS for the clients, 0 when unset.
std::string Report(const std::vector<Run>& runs, double seconds, bool pg_given,
                   std::uint32_t least_wait_ms) {
  std::string out =
      "| engine | clients | mix | imports attempted | succeeded | failed | "
      "success % | imports/s | ÷ 1 client | lock wait p50 ms | p99 ms | max "
      "ms | hold p50 ms | ok per importer min–max | exports | checked | "
      "inconsistent |\n"
      "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:"
      "|---:|---:|\n";
  std::map<std::string, double> one_client_rate;
  for (const Run& run : runs) {
    if (run.clients == 1) one_client_rate[run.engine] = Compute(run).rate;
  }
  std::string failures, export_failures, inconsistencies, fairness;
  for (const Run& run : runs) {
    const Figures f = Compute(run);
    const auto one = one_client_rate.find(run.engine);
    const std::string ratio = one != one_client_rate.end() && one->second > 0
                                  ? Fixed(f.rate / one->second, 2) + "×"
                                  : "–";
    out += "| " + EngineName(run.engine) + " | " + std::to_string(run.clients) +
           " | " + MixText(run.mix) + " | " + Thousands(f.attempted) + " | " +
           Thousands(f.succeeded) + " | " +
           Thousands(f.attempted - f.succeeded) + " | " +
           Fixed(f.success_pct(), 1) + " | " + Fixed(f.rate, 1) + " | " +
           ratio + " | " + Fixed(Percentile(f.waits, 50), 1) + " | " +
           Fixed(Percentile(f.waits, 99), 1) + " | " +
           Fixed(Percentile(f.waits, 100), 1) + " | " +
           Fixed(Percentile(f.holds, 50), 1) + " | " +
           std::to_string(f.per_importer_min) + "–" +
           std::to_string(f.per_importer_max) + " | " + Thousands(f.exports) +
           " | " + Thousands(f.checked) + " | " + Thousands(f.inconsistent) +
           " |\n";
    const std::string where = EngineName(run.engine) + ", " +
                              std::to_string(run.clients) + " clients (" +
                              MixText(run.mix) + ")";
    if (run.mix.importers() > 1) {
      fairness +=
          "- " + where + ": " +
          Fixed(f.attempted
                    ? 100.0 * static_cast<double>(f.overtaken_attempts) /
                          static_cast<double>(f.attempted)
                    : 0,
                1) +
          "% of attempts overtaken, at most " +
          std::to_string(f.most_overtakes) + " times";
      if (f.attempted > f.succeeded) {
        fairness += "; a failed attempt " + Fixed(f.overtakes_per_failure, 1) +
                    " times on average";
      }
      fairness += "\n";
    }
    for (const auto& [text, count] : f.failed_by_text) {
      failures += "- " + where + ": " + Thousands(count) + " × " + text;
      const auto reason = f.reason_of.find(text);
      if (reason != f.reason_of.end()) {
        failures += " (e.g. " + reason->second + ")";
      }
      failures += "\n";
    }
    for (const auto& [text, count] : f.export_failures) {
      export_failures +=
          "- " + where + ": " + Thousands(count) + " × " + text + "\n";
    }
    for (const std::string& text : f.inconsistencies) {
      inconsistencies += "- " + where + ": " + text + "\n";
    }
    if (!run.complete) {
      failures += "- " + where +
                  ": a client did not finish well (see "
                  "standard error): the figures miss its operations\n";
    }
  }
  out +=
      "\nMix: own = importers each overwriting its own subtree, shared = "
      "importers of one subtree they share, exp = exporters reading the "
      "subtrees in turn. Each import is of 221 keys and 2,210 items over "
      "the tree there, alternating between two files that differ in "
      "every value. Lock wait = the time CFile2Metabase::init() takes, "
      "over every attempt (failed ones too): connecting to the store "
      "(for PostgreSQL, one authenticated connection, which the store's "
      "check and the import share) and opening "
      "the root for writing, which waits for the write lock; hold = "
      "importData() and close(), the lock held until the commit. Each "
      "client count ran " +
      Fixed(seconds, 0) + " s on a fresh store.\n";
  out += "\nFailed imports, by result:";
  out += failures.empty() ? " none.\n" : "\n\n" + failures;
  if (!export_failures.empty()) {
    out += "\nFailed exports, by result:\n\n" + export_failures;
  }
  if (!inconsistencies.empty()) {
    out += "\nInconsistent exports (neither variant file), the first:\n\n" +
           inconsistencies;
  }
  if (!fairness.empty()) {
    out +=
        "\nFairness of the write lock: an attempt is overtaken by each "
        "successful import of another client that called init() later and "
        "had the lock sooner (a queue lets none pass but by the jitter of "
        "connecting, which comes first):\n\n" +
        fairness;
  }
  const bool default_wait = least_wait_ms <= kDefaultWaitMs;
  out +=
      "\nEach import waited up to " +
      std::to_string(std::max<std::uint32_t>(kDefaultWaitMs, least_wait_ms)) +
      " ms for the write lock (" +
      (least_wait_ms == 0
           ? std::string("the importer's own wait; METABASE_WAIT_MS unset")
           : "METABASE_WAIT_MS=" + std::to_string(least_wait_ms)) +
      ").\n";
  // Each engine's share of imports that succeeded at clients, judged
  // against 99% when judged.
  auto verdicts = [&](int clients, bool judged) {
    std::string text;
    for (const char* engine : {"sqlite", "pg"}) {
      bool any = false;
      for (const Run& run : runs) any |= run.engine == engine;
      if (!any) continue;
      text += " " + EngineName(engine) + ": ";
      bool measured = false;
      for (const Run& run : runs) {
        const Mix m = MixFor(clients);
        if (run.engine != engine || run.mix.own != m.own ||
            run.mix.shared != m.shared || run.mix.exporters != m.exporters) {
          continue;
        }
        const Figures f = Compute(run);
        text += Fixed(f.success_pct(), 1) + (!judged ? "%."
                                             : f.success_pct() >= 99.0
                                                 ? "%, met."
                                                 : "%, NOT met.");
        measured = true;
      }
      if (!measured) text += std::to_string(clients) + " clients not measured.";
    }
    return text;
  };
  out += "\nTarget: with the default wait (" + std::to_string(kDefaultWaitMs) +
         " ms), at 16 clients ≥ 99% of imports succeed.";
  if (!default_wait) out += " Not judged: this run waited longer.";
  out += verdicts(16, default_wait);
  // README's fleet recipe: METABASE_WAIT_MS=10000.
  const bool recipe_wait = least_wait_ms >= kFleetRecipeWaitMs;
  out += "\n\nTarget: with the fleet recipe's wait (METABASE_WAIT_MS=" +
         std::to_string(kFleetRecipeWaitMs) +
         "), at 64 clients ≥ 99% of imports succeed.";
  if (!recipe_wait) out += " Not judged: this run waited less.";
  out += verdicts(64, recipe_wait);
  out += "\n";
  if (!pg_given) {
    out +=
        "\nPostgreSQL not measured: no server was given (bench/fleet gives "
        "one where a local server can be started).\n";
  }
  return out;
}

// OWN+SHARED+EXPORTERS, e.g. 6+2+8.
Mix ParseMix(const std::string& text) {
  Mix m;
  char plus1 = 0, plus2 = 0;
  std::istringstream in(text);
  if (!(in >> m.own >> plus1 >> m.shared >> plus2 >> m.exporters) ||
      plus1 != '+' || plus2 != '+' || m.own < 0 || m.shared < 0 ||
      m.exporters < 0 || m.shared == 1 || m.importers() < 1 ||
      m.importers() + m.exporters > 256) {
    Die("--mix is OWN+SHARED+EXPORTERS, with at least one importer, shared "
        "0 or 2 or more: " +
        text);
  }
  return m;
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const int n = std::atoi(part.c_str());
    if (n < 1 || n > 256) Die("client counts are 1 to 256: " + part);
    counts.push_back(n);
  }
  if (counts.empty()) Die("--clients needs counts");
  return counts;
}

int Main(int argc, char** argv) {
  if (!InitApplicationFramework()) Die("cannot set up the process");
  std::string work, pg, markdown;
  bool sqlite = false, detail = false, one_export_folder = false;
  std::vector<int> counts = {1, 4, 8, 16};
  std::vector<Mix> mixes;
  double seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--work") {
      work = value();
    } else if (a == "--sqlite") {
      sqlite = true;
    } else if (a == "--pg") {
      pg = value();
    } else if (a == "--clients") {
      counts = ParseCounts(value());
    } else if (a == "--seconds") {
      seconds = std::atof(value().c_str());
      if (!(seconds > 0)) Die("--seconds needs a positive number");
    } else if (a == "--markdown") {
      markdown = value();
    } else if (a == "--mix") {
      mixes = {ParseMix(value())};
    } else if (a == "--one-export-folder") {
      one_export_folder = true;
    } else if (a == "--least-wait") {
      // Read back through the store's own reader, below.
      setenv("METABASE_WAIT_MS", value().c_str(), 1);
    } else if (a == "--detail") {
      detail = true;
    } else {
      std::fprintf(stderr,
                   "usage: mbfleet --work DIR [--sqlite] [--pg ADMIN_URI] "
                   "[--clients 1,4,8,16] [--mix OWN+SHARED+EXPORTERS] "
                   "[--seconds 30] [--markdown FILE] [--least-wait MS] "
                   "[--one-export-folder] [--detail]\n");
      return 2;
    }
  }
  if (mixes.empty()) {
    for (int n : counts) mixes.push_back(MixFor(n));
  }
  if (work.empty()) Die("--work DIR is needed");
  StoreSettings settings;
  if (std::string e = ReadStoreSettings(&settings); !e.empty()) Die(e);
  if (pg.empty()) sqlite = true;
  std::filesystem::create_directories(work);
  std::vector<std::string> engines;
  if (sqlite) engines.push_back("sqlite");
  if (!pg.empty()) engines.push_back("pg");

  // Subtrees are named by their group: own0, own1, ..., and shared.
  std::map<std::string, Subtree> made;
  auto subtree = [&](const std::string& name) -> const Subtree& {
    auto it = made.find(name);
    if (it == made.end())
      it = made.emplace(name, MakeSubtree(work, name)).first;
    return it->second;
  };

  std::vector<Run> runs;
  std::string details;
  for (const std::string& engine : engines) {
    for (const Mix& mix : mixes) {
      const int n = mix.importers() + mix.exporters;
      std::vector<Subtree> subtrees;
      for (int i = 0; i < mix.own; ++i) {
        subtrees.push_back(subtree("own" + std::to_string(i)));
      }
      if (mix.shared > 0) subtrees.push_back(subtree("shared"));
      std::string location;
      const std::string db = work + "/fleet.db";
      if (engine == "pg") {
        if (std::string e = PgFreshDatabase(pg, kPgDatabase, &location);
            !e.empty()) {
          Die("cannot make a fresh database: " + e);
        }
      } else {
        for (const char* suffix : {"", "-wal", "-shm"}) {
          std::filesystem::remove(db + suffix);
        }
        location = db;
      }
      std::fprintf(stderr, "%s, %d clients (%s): filling, then %.0f s\n",
                   EngineName(engine).c_str(), n, MixText(mix).c_str(),
                   seconds);
      if (!Exited0(Fork([&] { return Fill(location, subtrees, work); }))) {
        Die("filling the store failed");
      }
      runs.push_back(RunFleet(engine, mix, seconds, location, subtrees, work,
                              one_export_folder));
      if (detail) details += Detail(runs.back());
      if (engine == "pg") PgDropDatabase(pg, kPgDatabase);
    }
  }
  const std::string report =
      Report(runs, seconds, !pg.empty(), settings.least_wait_ms);
  std::printf("%s", report.c_str());
  if (detail) std::printf("\n%s", details.c_str());
  std::fflush(stdout);
  if (!markdown.empty()) {
    std::ofstream md(markdown, std::ios::trunc);
    md << "Measured with `bench/fleet` (one run on one machine; every client "
          "a process of its own, with its own connections).\n\n"
       << report;
    if (!md.flush()) Die("cannot write " + markdown);
  }
  bool failed = false;
  for (const Run& run : runs) {
    failed |= !run.complete || Compute(run).inconsistent > 0;
  }
  if (failed) {
    std::fprintf(stderr,
                 "mbfleet: FAILED: an export was inconsistent or a client did "
                 "not finish\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace mb::bench

int main(int argc, char** argv) { return mb::bench::Main(argc, argv); }

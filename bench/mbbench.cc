// mbbench: the benchmark runner and its helpers.
//
//   mbbench gen SHAPE FILE [VARIANT]  the port file an export of SHAPE gives
//   mbbench gen-secure SHAPE FILE N   the same, every Nth item of a key secure
//   mbbench describe SHAPE            its root, keys and items on one line
//   mbbench write-limit SHAPE DB      bare SQLite insert of SHAPE into DB
//   mbbench read-limit DB ROOT FILE   bare SQLite read of ROOT into FILE
//   mbbench packed-write-limit SHAPE DB   the same, one row a key, packed
//   mbbench packed-read-limit DB ROOT FILE
//   mbbench pg-copy-limit SHAPE URI   COPY of SHAPE into PostgreSQL, a row
//                                     per item
//   mbbench pg-read-floor URI ROOT FILE   binary COPY of those rows into FILE
//   mbbench pg-packed-copy-limit SHAPE URI   the same, one row a key, packed
//   mbbench pg-packed-read-floor URI ROOT FILE
//   mbbench run --mbport BIN [--mbctl BIN] --work DIR [--runs N]
//       [--markdown FILE] [--pg ADMIN_URI [--pg-shape SHAPE]] SHAPE...
//
// `run` measures, per shape and in one run of the machine: the write
// limit, `mbport -i` into an empty store, the read limit, `mbport -e`, and
// a cp of the port file, `mbport -i` over the tree the import made (of the
// same file, then of one that changes every value), and with --mbctl an
// `mbctl restore` of the file over the tree the changed import left,
// `mbctl dump`, `mbctl dump --json`, `mbctl pack` of that JSON, `mbctl
// tree --json` of the restored tree and the restore again into the root
// emptied first, each as a separate process run N times (median, min-max
// wall time, peak RSS from /usr/bin/time); on a shape of one key, `mbctl
// set` and `mbctl get KEY ID` of one item, on that key and on a key of 10
// items in turn.
// It checks that the export and the read limit give the generated file
// byte for byte, prints one table and writes it as Markdown.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/limits.h"
#include "bench/packed_limits.h"
#include "bench/pg_limits.h"
#include "bench/report_text.h"
#include "bench/shape.h"
#include "platform/utf.h"

namespace mb::bench {
namespace {

struct Sample {
  double seconds;
  double rss_mib;
};

// Runs argv with extra environment entries, output to /dev/null (or to
// stdout_file); returns its wall time and peak RSS, or exits when it does
// not exit with `expect`.
// The peak comes from /usr/bin/time, a small process of its own: a child
// forked from this runner would count the runner's pages as its own.
Sample Measure(const std::vector<std::string>& command,
               const std::vector<std::string>& env, int expect,
               const std::string& rss_file,
               const std::string& stdout_file = "/dev/null") {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  argv.insert(argv.end(), command.begin(), command.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null =
        open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != expect) {
    std::string line;
    for (const std::string& a : command) line += a + " ";
    std::fprintf(stderr, "mbbench: %sdid not exit with %d\n", line.c_str(),
                 expect);
    std::exit(1);
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  // The figure is the last word: a note on a non-zero exit comes first.
  std::ifstream rss(rss_file);
  double kib = 0;
  for (std::string word; rss >> word;) kib = std::atof(word.c_str());
  return {took.count(), kib / 1024.0};
}

struct Figure {
  double median = 0, min = 0, max = 0, rss_mib = 0;
};

Figure Summarize(std::vector<Sample> samples) {
  std::sort(
      samples.begin(), samples.end(),
      [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  Figure f;
  const std::size_t n = samples.size();
  f.median = n % 2 ? samples[n / 2].seconds
                   : (samples[n / 2 - 1].seconds + samples[n / 2].seconds) / 2;
  f.min = samples.front().seconds;
  f.max = samples.back().seconds;
  for (const Sample& s : samples) f.rss_mib = std::max(f.rss_mib, s.rss_mib);
  return f;
}

void RemoveStore(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(db + suffix);
  }
}

// Compares two files a block at a time, so that the runner stays small.
bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

void Die(const std::string& message) {
  std::fprintf(stderr, "mbbench: %s\n", message.c_str());
  std::exit(1);
}

struct Row {
  std::string shape;
  ShapeSize size;
  double mb = 0;
  // The limits of the row-per-item layout, kept as a fixed reference, and
  // those of the store's layout, one packed row per key.
  Figure write_limit, packed_write_limit, import, read_limit, packed_read_limit,
      exporting, copy;
  // A restore of the file over the imported tree, and into its root
  // emptied first (mbctl rm, not timed); median 0 when not measured.
  Figure restore, restore_emptied;
  // On a single key, with --mbctl: one item set (an existing one, then a
  // new one each time) and read back by identifier, on the shape's key
  // and on a key of 10 items (key-10) in a store of its own.
  bool one_item = false;
  Figure set_key, set_ten, add_key, add_ten, get_key, get_ten;
  // mbctl's text and JSON forms, when measured: dump of the port file,
  // dump --json of it, pack of that JSON, tree --json of the imported tree.
  Figure dump, dump_json, pack, tree_json;
  // Imports over the tree an import made: of the same file, and of one
  // that changes every value.
  Figure same_over, changed_over;
  // On PostgreSQL, when measured.
  bool pg = false;
  // The row-per-item layout's limits there, and the store's own.
  Figure pg_copy_limit, pg_import, pg_read_floor, pg_export;
  Figure pg_packed_copy_limit, pg_packed_read_floor;
  Figure pg_same_over, pg_changed_over;
  // `mbctl get KEY ID` of one item of a leaf, there and on SQLite.
  Figure pg_get, sqlite_get;
};

// "median s (min–max)"
std::string Time(const Figure& f) {
  return Fixed(f.median, 3) + " (" + Fixed(f.min, 3) + "–" + Fixed(f.max, 3) +
         ")";
}

// "Import over the imported tree ...": each shape's two imports over the
// tree, as ratios to its import into an empty store.
std::string OverLine(const std::vector<Row>& rows, bool pg) {
  std::string out =
      "\nImport over the imported tree (mbport -i), ÷ the import into an "
      "empty store, of the same file / of a file that changes every value:";
  bool any = false;
  for (const Row& r : rows) {
    if (pg && !r.pg) continue;
    const Figure& empty = pg ? r.pg_import : r.import;
    const Figure& same = pg ? r.pg_same_over : r.same_over;
    const Figure& changed = pg ? r.pg_changed_over : r.changed_over;
    any = true;
    out += " " + r.shape + " " + Fixed(same.median / empty.median, 2) + "× / " +
           Fixed(changed.median / empty.median, 2) + "× (" + Time(same) +
           " / " + Time(changed) + " s);";
  }
  if (!any) return "";
  out.back() = '.';
  return out + "\n";
}

std::string PgTable(const std::vector<Row>& rows) {
  std::string out =
      "\nOn PostgreSQL (the same machine, a local server), against the "
      "row-per-item layout's limits and the store's own (packed):\n\n"
      "| shape | row-per-item COPY limit s | packed COPY limit s | import s "
      "| import ÷ row-per-item limit | import ÷ packed limit | import peak "
      "RSS MiB | row-per-item read floor s | packed read floor s | export s "
      "| export ÷ row-per-item floor | export ÷ packed floor | export peak "
      "RSS MiB |\n"
      "|---|---|---|---|---:|---:|---:|---|---|---|---:|---:|---:|\n";
  bool any = false;
  for (const Row& r : rows) {
    if (!r.pg) continue;
    any = true;
    out += "| " + r.shape + " | " + Time(r.pg_copy_limit) + " | " +
           Time(r.pg_packed_copy_limit) + " | " + Time(r.pg_import) + " | " +
           Fixed(r.pg_import.median / r.pg_copy_limit.median, 2) + "× | " +
           Fixed(r.pg_import.median / r.pg_packed_copy_limit.median, 2) +
           "× | " + Fixed(r.pg_import.rss_mib, 1) + " | " +
           Time(r.pg_read_floor) + " | " + Time(r.pg_packed_read_floor) +
           " | " + Time(r.pg_export) + " | " +
           Fixed(r.pg_export.median / r.pg_read_floor.median, 2) + "× | " +
           Fixed(r.pg_export.median / r.pg_packed_read_floor.median, 2) +
           "× | " + Fixed(r.pg_export.rss_mib, 1) + " |\n";
  }
  if (!any) return "";
  out += OverLine(rows, true);
  out +=
      "\nOne item of a leaf key, `mbctl get KEY ID` (whole process, the two "
      "stores alternating), on PostgreSQL ÷ on SQLite:";
  for (const Row& r : rows) {
    if (!r.pg || r.pg_get.median <= 0) continue;
    out += " " + r.shape + " " +
           Fixed(r.pg_get.median / r.sqlite_get.median, 2) + "× (" +
           Time(r.pg_get) + " / " + Time(r.sqlite_get) + " s);";
  }
  out.back() = '.';
  return out + "\n";
}

std::string Table(const std::vector<Row>& rows) {
  std::string out =
      "| shape | keys | items | MB | row-per-item write limit s | packed "
      "write limit s | import s | import items/s | import MB/s | import ÷ "
      "row-per-item limit | import ÷ packed limit | import peak RSS MiB | "
      "row-per-item read limit s | packed read limit s | export s | export "
      "items/s | export MB/s | export ÷ row-per-item limit | export ÷ packed "
      "limit | export peak RSS MiB | cp s |\n"
      "|---|---:|---:|---:|---|---|---|---:|---:|---:|---:|---:|---|---|---|"
      "---:|---:|---:|---:|---:|---|\n";
  for (const Row& r : rows) {
    const double items = static_cast<double>(r.size.items);
    out += "| " + r.shape + " | " + Thousands(r.size.keys) + " | " +
           Thousands(items) + " | " + Fixed(r.mb, 1) + " | " +
           Time(r.write_limit) + " | " + Time(r.packed_write_limit) + " | " +
           Time(r.import) + " | " + Thousands(items / r.import.median) + " | " +
           Fixed(r.mb / r.import.median, 1) + " | " +
           Fixed(r.import.median / r.write_limit.median, 2) + "× | " +
           Fixed(r.import.median / r.packed_write_limit.median, 2) + "× | " +
           Fixed(r.import.rss_mib, 1) + " | " + Time(r.read_limit) + " | " +
           Time(r.packed_read_limit) + " | " + Time(r.exporting) + " | " +
           Thousands(items / r.exporting.median) + " | " +
           Fixed(r.mb / r.exporting.median, 1) + " | " +
           Fixed(r.exporting.median / r.read_limit.median, 2) + "× | " +
           Fixed(r.exporting.median / r.packed_read_limit.median, 2) + "× | " +
           Fixed(r.exporting.rss_mib, 1) + " | " + Time(r.copy) + " |\n";
  }
  const Row* bushy = nullptr;
  const Row* tenth = nullptr;
  const Row* wide = nullptr;
  for (const Row& r : rows) {
    if (r.shape == "bushy") bushy = &r;
    if (r.shape == "bushy-tenth") tenth = &r;
    if (r.shape == "wide") wide = &r;
  }
  if (bushy && tenth) {
    const double items =
        static_cast<double>(bushy->size.items) / tenth->size.items;
    out += "\nScaling, bushy ÷ bushy-tenth (" + Fixed(items, 2) +
           "× the items): import " +
           Fixed(bushy->import.median / tenth->import.median, 2) +
           "× the time, export " +
           Fixed(bushy->exporting.median / tenth->exporting.median, 2) +
           "× the time.\n";
  }
  out += OverLine(rows, false);
  bool restores = false;
  for (const Row& r : rows) restores |= r.restore.median > 0;
  if (restores) {
    out +=
        "\nRestore of the file over the imported tree, which the import of "
        "the changed file left holding other values (mbctl restore: every "
        "item changes), ÷ the restore into its root emptied first (mbctl "
        "rm) / ÷ the import into an empty store:";
    for (const Row& r : rows) {
      if (r.restore.median <= 0) continue;
      out += " " + r.shape + " " +
             Fixed(r.restore.median / r.restore_emptied.median, 2) + "× / " +
             Fixed(r.restore.median / r.import.median, 2) + "× (over " +
             Time(r.restore) + " s, peak RSS " + Fixed(r.restore.rss_mib, 1) +
             " MiB; emptied " + Time(r.restore_emptied) + " s, peak RSS " +
             Fixed(r.restore_emptied.rss_mib, 1) + " MiB);";
    }
    out.back() = '.';
    out += "\n";
  }
  bool one_item = false;
  for (const Row& r : rows) one_item |= r.one_item;
  if (one_item) {
    out +=
        "\nOne item of a single key (mbctl, whole process; the key and a "
        "key of 10 items in a store of its own alternating; median (min–max) "
        "s), on the key ÷ on the key of 10:";
    auto ratio = [](const char* what, const Figure& key, const Figure& ten) {
      return std::string(" ") + what + " " + Fixed(key.median / ten.median, 2) +
             "× (" + Time(key) + " / " + Time(ten) + " s, peak RSS " +
             Fixed(key.rss_mib, 1) + " / " + Fixed(ten.rss_mib, 1) + " MiB)";
    };
    for (const Row& r : rows) {
      if (!r.one_item) continue;
      out += " " + r.shape + ":" +
             ratio("set of an existing item", r.set_key, r.set_ten) + "," +
             ratio("set of a new item", r.add_key, r.add_ten) + "," +
             ratio("get KEY ID", r.get_key, r.get_ten) + ";";
    }
    out.back() = '.';
    out += "\n";
  }
  bool forms = false;
  for (const Row& r : rows) forms |= r.dump.median > 0;
  if (forms) {
    out +=
        "\nJSON form (mbctl), ÷ mbctl dump of the same file: dump --json / "
        "pack of its JSON; then tree --json of the imported tree:";
    for (const Row& r : rows) {
      if (r.dump.median <= 0) continue;
      out +=
          " " + r.shape + " " + Fixed(r.dump_json.median / r.dump.median, 2) +
          "× / " + Fixed(r.pack.median / r.dump.median, 2) + "× (dump " +
          Time(r.dump) + " s, dump --json " + Time(r.dump_json) + " s, pack " +
          Time(r.pack) + " s; peak RSS " + Fixed(r.dump.rss_mib, 1) + " / " +
          Fixed(r.dump_json.rss_mib, 1) + " / " + Fixed(r.pack.rss_mib, 1) +
          " MiB), tree --json " + Time(r.tree_json) + " s, peak RSS " +
          Fixed(r.tree_json.rss_mib, 1) + " MiB;";
    }
    out.back() = '.';
    out += "\n";
  }
  if (bushy && wide) {
    auto per_key = [](const Row& r, const Figure& f) {
      return f.median / static_cast<double>(r.size.keys) * 1e6;
    };
    out += "\nPer key, wide ÷ bushy: import " +
           Fixed(per_key(*wide, wide->import) / per_key(*bushy, bushy->import),
                 2) +
           "× (" + Fixed(per_key(*wide, wide->import), 2) + " vs " +
           Fixed(per_key(*bushy, bushy->import), 2) + " µs), export " +
           Fixed(per_key(*wide, wide->exporting) /
                     per_key(*bushy, bushy->exporting),
                 2) +
           "× (" + Fixed(per_key(*wide, wide->exporting), 2) + " vs " +
           Fixed(per_key(*bushy, bushy->exporting), 2) + " µs).\n";
  }
  return out;
}

// Sets and gets one item of shape's single key, in db (filled by the
// import), and of a key of 10 items in a store of its own, the two keys
// alternating, 4 × runs + 1 times each: an existing item in the middle of
// the key given a new value, a new item after the key's last, and the
// middle item read back by identifier.
void MeasureOneItem(const std::string& mbport, const std::string& mbctl,
                    const Shape& shape, const std::string& db,
                    const std::string& work, int runs, Row* row) {
  Shape ten;
  if (!FindShape("key-10", &ten)) Die("no shape key-10");
  const std::string ten_file = work + "/key-10.dat";
  const std::string ten_db = work + "/key-10.db";
  const std::string rss = work + "/rss.txt";
  if (std::string r = GeneratePortFile(ten, ten_file); !r.empty()) Die(r);
  RemoveStore(ten_db);
  struct Target {
    std::string root, db;
    int items;
    std::vector<Sample> set, add, get;
  };
  Target targets[] = {
      {Utf16ToUtf8(shape.root), db, shape.items_per_key, {}, {}, {}},
      {Utf16ToUtf8(ten.root), ten_db, ten.items_per_key, {}, {}, {}},
  };
  Measure({mbport, "-i", targets[1].root, ten_file}, {"METABASE_DB=" + ten_db},
          1, rss);
  const int samples = 4 * runs + 1;
  std::fprintf(stderr, "%s: one item, %d times\n", shape.name.c_str(), samples);
  for (int s = 0; s < samples; ++s) {
    for (Target& t : targets) {
      const std::vector<std::string> env = {"METABASE_DB=" + t.db};
      const std::string middle = std::to_string(t.items / 2);
      const std::string value = std::to_string(s);
      t.set.push_back(
          Measure({mbctl, "set", t.root, middle, "dword", value}, env, 0, rss));
      t.add.push_back(Measure({mbctl, "set", t.root,
                               std::to_string(t.items + 1 + s), "dword", value},
                              env, 0, rss));
      t.get.push_back(Measure({mbctl, "get", t.root, middle}, env, 0, rss));
    }
  }
  row->one_item = true;
  row->set_key = Summarize(targets[0].set);
  row->set_ten = Summarize(targets[1].set);
  row->add_key = Summarize(targets[0].add);
  row->add_ten = Summarize(targets[1].add);
  row->get_key = Summarize(targets[0].get);
  row->get_ten = Summarize(targets[1].get);
  RemoveStore(ten_db);
  std::filesystem::remove(ten_file);
}

int Run(int argc, char** argv) {
  std::string mbport, mbctl, work, markdown, pg;
  // Both bushy shapes: the one of 10-sibling leaf groups has ten times the
  // sibling groups for a walk to meet.
  std::vector<std::string> pg_shapes = {"bushy", "bushy-10"};
  int runs = 5;
  std::vector<std::string> shapes;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mbport") {
      mbport = value();
    } else if (a == "--mbctl") {
      mbctl = value();
    } else if (a == "--pg") {
      pg = value();
    } else if (a == "--pg-shape") {
      pg_shapes = {value()};
    } else if (a == "--work") {
      work = value();
    } else if (a == "--markdown") {
      markdown = value();
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(value().c_str()));
    } else {
      shapes.push_back(a);
    }
  }
  if (mbport.empty() || work.empty()) Die("run needs --mbport and --work");
  if (shapes.empty()) shapes = ShapeNames();
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  std::filesystem::create_directories(work);

  std::vector<Row> rows;
  for (const std::string& name : shapes) {
    Shape shape;
    if (!FindShape(name, &shape)) Die("unknown shape " + name);
    const std::string root = Utf16ToUtf8(shape.root);
    const std::string file = work + "/" + name + ".dat";
    const std::string changed = work + "/" + name + "-changed.dat";
    const std::string db = work + "/" + name + ".db";
    // The limits' own stores: the row-per-item layout's and the packed one.
    const std::string limit_db = work + "/limit.db";
    const std::string packed_db = work + "/packed-limit.db";
    const std::string out = work + "/out.dat";
    std::fprintf(stderr, "%s: generating\n", name.c_str());
    if (std::string r = GeneratePortFile(shape, file); !r.empty()) Die(r);
    Shape changed_shape = shape;
    changed_shape.variant = 1;
    if (std::string r = GeneratePortFile(changed_shape, changed); !r.empty()) {
      Die(r);
    }
    const std::string rss = work + "/rss.txt";
    Row row;
    row.shape = name;
    row.size = SizeOf(shape);
    row.mb = std::filesystem::file_size(file) / 1e6;
    const std::string json = work + "/" + name + ".json";
    std::vector<Sample> wl, pwl, im, rl, prl, ex, cp, rs, re, so, co, du, dj,
        pk, tj;
    for (int run = 0; run < runs; ++run) {
      std::fprintf(stderr, "%s: run %d of %d\n", name.c_str(), run + 1, runs);
      RemoveStore(limit_db);
      wl.push_back(Measure({self, "write-limit", name, limit_db}, {}, 0, rss));
      RemoveStore(packed_db);
      pwl.push_back(
          Measure({self, "packed-write-limit", name, packed_db}, {}, 0, rss));
      RemoveStore(db);
      im.push_back(
          Measure({mbport, "-i", root, file}, {"METABASE_DB=" + db}, 1, rss));
      std::filesystem::remove(out);
      prl.push_back(Measure({self, "packed-read-limit", packed_db, root, out},
                            {}, 0, rss));
      if (run == 0 && !SameFile(out, file)) {
        Die(name + ": the packed read limit did not write the generated file");
      }
      std::filesystem::remove(out);
      rl.push_back(
          Measure({self, "read-limit", limit_db, root, out}, {}, 0, rss));
      if (run == 0 && !SameFile(out, file)) {
        Die(name + ": the read limit did not write the generated file");
      }
      std::filesystem::remove(out);
      ex.push_back(
          Measure({mbport, "-e", root, out}, {"METABASE_DB=" + db}, 1, rss));
      if (run == 0 && !SameFile(out, file)) {
        Die(name + ": the export is not the generated file");
      }
      std::filesystem::remove(out);
      cp.push_back(Measure({"/bin/cp", file, out}, {}, 0, rss));
      so.push_back(
          Measure({mbport, "-i", root, file}, {"METABASE_DB=" + db}, 1, rss));
      co.push_back(Measure({mbport, "-i", root, changed}, {"METABASE_DB=" + db},
                           1, rss));
      // A restore of the file over the tree the import of the changed file
      // left: every item of every key given its value back, in one
      // transaction.
      if (!mbctl.empty()) {
        rs.push_back(Measure({mbctl, "restore", root, file},
                             {"METABASE_DB=" + db}, 0, rss));
        // The text and JSON forms of the file, the file packed from its
        // JSON, and the JSON of the tree the restore made.
        du.push_back(Measure({mbctl, "dump", file}, {}, 0, rss));
        dj.push_back(Measure({mbctl, "dump", "--json", file}, {}, 0, rss));
        if (run == 0) {
          Measure({mbctl, "dump", "--json", file}, {}, 0, rss, json);
        }
        std::filesystem::remove(out);
        pk.push_back(Measure({mbctl, "pack", json, out}, {}, 0, rss));
        if (run == 0 && !SameFile(out, file)) {
          Die(name + ": pack of dump --json is not the generated file");
        }
        tj.push_back(Measure({mbctl, "tree", "--json", root},
                             {"METABASE_DB=" + db}, 0, rss));
        // The same restore where the store holds nothing under the root:
        // what the restore over the tree adds is the emptying of it.
        Measure({mbctl, "rm", root}, {"METABASE_DB=" + db}, 0, rss);
        re.push_back(Measure({mbctl, "restore", root, file},
                             {"METABASE_DB=" + db}, 0, rss));
      }
    }
    if (!rs.empty()) {
      row.restore = Summarize(rs);
      row.restore_emptied = Summarize(re);
    }
    if (!mbctl.empty() && shape.fanouts.empty()) {
      MeasureOneItem(mbport, mbctl, shape, db, work, runs, &row);
    }
    if (!du.empty()) {
      row.dump = Summarize(du);
      row.dump_json = Summarize(dj);
      row.pack = Summarize(pk);
      row.tree_json = Summarize(tj);
    }
    row.write_limit = Summarize(wl);
    row.packed_write_limit = Summarize(pwl);
    row.packed_read_limit = Summarize(prl);
    row.import = Summarize(im);
    row.read_limit = Summarize(rl);
    row.exporting = Summarize(ex);
    row.copy = Summarize(cp);
    row.same_over = Summarize(so);
    row.changed_over = Summarize(co);
    if (!pg.empty() && std::find(pg_shapes.begin(), pg_shapes.end(), name) !=
                           pg_shapes.end()) {
      std::vector<Sample> cl, pi, sl, pe, pso, pco, pcl, psl, pg_get, sq_get;
      // The first leaf of the shape, and an item it holds.
      std::string leaf = root;
      for (std::size_t level = 0; level < shape.fanouts.size(); ++level) {
        leaf += "/k0";
      }
      const std::string item = std::to_string(shape.items_per_key / 2 + 1);
      std::string limit_uri, store_uri;
      for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "%s on PostgreSQL: run %d of %d\n", name.c_str(),
                     run + 1, runs);
        if (std::string e = PgFreshDatabase(pg, "mbbench_limit", &limit_uri);
            !e.empty()) {
          Die(e);
        }
        cl.push_back(
            Measure({self, "pg-copy-limit", name, limit_uri}, {}, 0, rss));
        std::filesystem::remove(out);
        sl.push_back(
            Measure({self, "pg-read-floor", limit_uri, root, out}, {}, 0, rss));
        if (run == 0 && !SameFile(out, file)) {
          Die(name + ": the COPY read floor did not write the file");
        }
        pcl.push_back(Measure({self, "pg-packed-copy-limit", name, limit_uri},
                              {}, 0, rss));
        std::filesystem::remove(out);
        psl.push_back(Measure(
            {self, "pg-packed-read-floor", limit_uri, root, out}, {}, 0, rss));
        if (run == 0 && !SameFile(out, file)) {
          Die(name + ": the packed COPY read floor did not write the file");
        }
        if (std::string e = PgFreshDatabase(pg, "mbbench_store", &store_uri);
            !e.empty()) {
          Die(e);
        }
        pi.push_back(Measure({mbport, "-i", root, file},
                             {"METABASE_DB=" + store_uri}, 1, rss));
        std::filesystem::remove(out);
        pe.push_back(Measure({mbport, "-e", root, out},
                             {"METABASE_DB=" + store_uri}, 1, rss));
        if (run == 0 && !SameFile(out, file)) {
          Die(name + ": the export from PostgreSQL is not the generated file");
        }
        pso.push_back(Measure({mbport, "-i", root, file},
                              {"METABASE_DB=" + store_uri}, 1, rss));
        pco.push_back(Measure({mbport, "-i", root, changed},
                              {"METABASE_DB=" + store_uri}, 1, rss));
        for (int g = 0; !mbctl.empty() && g < 4; ++g) {
          pg_get.push_back(Measure({mbctl, "get", leaf, item},
                                   {"METABASE_DB=" + store_uri}, 0, rss));
          sq_get.push_back(Measure({mbctl, "get", leaf, item},
                                   {"METABASE_DB=" + db}, 0, rss));
        }
      }
      PgDropDatabase(pg, "mbbench_limit");
      PgDropDatabase(pg, "mbbench_store");
      row.pg = true;
      row.pg_copy_limit = Summarize(cl);
      row.pg_import = Summarize(pi);
      row.pg_read_floor = Summarize(sl);
      row.pg_export = Summarize(pe);
      row.pg_same_over = Summarize(pso);
      row.pg_changed_over = Summarize(pco);
      if (!pg_get.empty()) {
        row.pg_get = Summarize(pg_get);
        row.sqlite_get = Summarize(sq_get);
      }
      row.pg_packed_copy_limit = Summarize(pcl);
      row.pg_packed_read_floor = Summarize(psl);
    }
    rows.push_back(row);
    RemoveStore(db);
    RemoveStore(limit_db);
    RemoveStore(packed_db);
    std::filesystem::remove(out);
    std::filesystem::remove(file);
    std::filesystem::remove(changed);
    std::filesystem::remove(json);
  }
  const std::string table = Table(rows) + PgTable(rows);
  std::printf("%s", table.c_str());
  if (!markdown.empty()) {
    std::ofstream md(markdown, std::ios::trunc);
    md << "Measured with `bench/run` (" << runs
       << " runs per figure; times are median (min–max) seconds, on one "
          "machine in one run).\n\n"
       << table;
    if (!md.flush()) Die("cannot write " + markdown);
  }
  return 0;
}

int Main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  Shape shape;
  if (command == "gen" && (argc == 4 || argc == 5)) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    if (argc == 5) shape.variant = std::atoi(argv[4]);
    if (std::string r = GeneratePortFile(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "gen-secure" && argc == 5) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    shape.secure_every = std::atoi(argv[4]);
    if (shape.secure_every <= 0) Die("N must be a number above 0");
    if (std::string r = GeneratePortFile(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "describe" && argc == 3) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    const ShapeSize size = SizeOf(shape);
    std::printf("%s %llu %llu\n", Utf16ToUtf8(shape.root).c_str(),
                static_cast<unsigned long long>(size.keys),
                static_cast<unsigned long long>(size.items));
    return 0;
  }
  if (command == "write-limit" && argc == 4) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    if (std::string r = WriteLimit(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "read-limit" && argc == 5) {
    std::u16string root;
    if (!Utf8ToUtf16(argv[3], &root)) Die("ROOT is not valid UTF-8");
    if (std::string r = ReadLimit(argv[2], root, argv[4]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "packed-write-limit" && argc == 4) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    if (std::string r = PackedWriteLimit(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "packed-read-limit" && argc == 5) {
    std::u16string root;
    if (!Utf8ToUtf16(argv[3], &root)) Die("ROOT is not valid UTF-8");
    if (std::string r = PackedReadLimit(argv[2], root, argv[4]); !r.empty()) {
      Die(r);
    }
    return 0;
  }
  if (command == "pg-copy-limit" && argc == 4) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    if (std::string r = PgCopyLimit(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "pg-read-floor" && argc == 5) {
    std::u16string root;
    if (!Utf8ToUtf16(argv[3], &root)) Die("ROOT is not valid UTF-8");
    if (std::string r = PgReadFloor(argv[2], root, argv[4]); !r.empty()) {
      Die(r);
    }
    return 0;
  }
  if (command == "pg-packed-copy-limit" && argc == 4) {
    if (!FindShape(argv[2], &shape))
      Die(std::string("unknown shape ") + argv[2]);
    if (std::string r = PgPackedCopyLimit(shape, argv[3]); !r.empty()) Die(r);
    return 0;
  }
  if (command == "pg-packed-read-floor" && argc == 5) {
    std::u16string root;
    if (!Utf8ToUtf16(argv[3], &root)) Die("ROOT is not valid UTF-8");
    if (std::string r = PgPackedReadFloor(argv[2], root, argv[4]); !r.empty()) {
      Die(r);
    }
    return 0;
  }
  if (command == "run") return Run(argc - 2, argv + 2);
  std::fprintf(
      stderr,
      "usage: mbbench gen SHAPE FILE | gen-secure SHAPE FILE N | "
      "describe SHAPE | "
      "write-limit SHAPE DB | "
      "read-limit DB ROOT FILE | run --mbport BIN [--mbctl BIN] --work DIR "
      "[--runs N] [--markdown FILE] [SHAPE...]\n");
  return 2;
}

}  // namespace
}  // namespace mb::bench

int main(int argc, char** argv) { return mb::bench::Main(argc, argv); }

// mbctl: the metabase store's admin tool. Everything goes through the
// Admin Base interface; every change is made in one write handle, so a
// failed command changes nothing.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/startup.h"
#include "store/location.h"
#include "store/settings.h"
#include "tools/commands.h"
#include "tools/render.h"
#include "tools/visible_args.h"

namespace mb {
namespace {

// One subcommand: its name and help, how its arguments are declared, and
// the function that runs it.
struct CommandSpec {
  const char* name;
  const char* summary;
  const char* example;
  // Runs before parsing and binds the options to fields of *in, which must therefore outlive the
  // parse.
  void (*declare)(CLI::App* command, Invocation* in);
  Command run;
};

void Path(CLI::App* c, Invocation* in, bool required) {
  // Positionals are filled in the order they are declared, so the point at which a command calls
  // this decides where PATH stands on its command line.
  auto* path = c->add_option("PATH", in->path,
                             required ? "The key's path, e.g. /Web/Site1"
                                      : "The key's path (default: / the root)");
  if (required) path->required();
}

void Id(CLI::App* c, Invocation* in, bool required) {
  auto* id = c->add_option("ID", in->id,
                           "The item's identifier, decimal or 0x-prefixed hex");
  // Runs when an ID was given, so that a missing ID can be told from ID 0.
  id->each([in](const std::string&) { in->has_id = true; });
  if (required) id->required();
}

void ShowSecure(CLI::App* c, Invocation* in) {
  c->add_flag("--show-secure", in->show_secure,
              "Show the values of secure items (attribute 4)");
}

void Json(CLI::App* c, Invocation* in, const char* what) {
  c->add_flag("--json", in->json, what);
}

// The options of a command that shows items: --show-secure and --json.
void ShowItems(CLI::App* c, Invocation* in) {
  ShowSecure(c, in);
  Json(c, in,
       "Write one JSON document, one item a line (see mbctl dump --json)");
}

void PortFile(CLI::App* c, Invocation* in, const char* what) {
  c->add_option("FILE", in->file, what)->required();
}

// The table drives both the parser and UnknownCommand, so a new entry is known to both. The
// lambdas capture nothing, as they must to convert to the plain function pointer in declare. The
// entries live as long as the program, which Main relies on when it keeps a pointer to the chosen
// one.
const CommandSpec kCommands[] = {
    {"add", "Create a key and any missing parents", "mbctl add /Web/Site1/Root",
     [](CLI::App* c, Invocation* in) { Path(c, in, true); }, AddCommand},
    {"rm", "Delete a key with its subtree", "mbctl rm /Web/Site2",
     [](CLI::App* c, Invocation* in) { Path(c, in, true); }, RmCommand},
    {"ls", "List the subkeys of a key, one name a line", "mbctl ls /Web",
     [](CLI::App* c, Invocation* in) {
       Path(c, in, false);
       Json(c, in,
            "Write one JSON document: the key, then one subkey name a line");
     },
     LsCommand},
    {"set", "Store a data item in an existing key",
     "mbctl set /Web/Site1 1015 string \"Main site\"",
     [](CLI::App* c, Invocation* in) {
       // The calls follow the order of the words: in the example /Web/Site1 is PATH, 1015 ID,
       // string TYPE and the text VALUE.
       Path(c, in, true);
       Id(c, in, true);
       c->add_option("TYPE", in->type,
                     "dword, string, expandsz, multisz or binary")
           ->required();
       // Not required, because an empty multisz has no words; whether the number of values suits
       // TYPE is therefore not settled by the parser.
       c->add_option("VALUE", in->values,
                     "The value: a number for dword, a text for string and "
                     "expandsz, hex digits for binary; multisz takes any "
                     "number of texts, none for the empty list");
       c->add_option("--attributes", in->attributes,
                     "Attribute flags (default 0; 4 is secure)");
       c->add_option("--user-type", in->user_type, "User type (default 0)");
     },
     SetCommand},
    {"get", "Show the items of a key, or the one with ID",
     "mbctl get /Web/Site1",
     [](CLI::App* c, Invocation* in) {
       Path(c, in, true);
       Id(c, in, false);
       ShowItems(c, in);
       c->add_flag("--value", in->value,
                   "Print the value of item ID alone, for scripts: a text as "
                   "UTF-8 and a newline, a multisz one text a line, a dword "
                   "in decimal, anything else as its bytes");
     },
     GetCommand},
    {"unset", "Delete one data item", "mbctl unset /Web/Site1 1015",
     [](CLI::App* c, Invocation* in) {
       Path(c, in, true);
       Id(c, in, true);
     },
     UnsetCommand},
    {"tree", "Show a subtree with its items", "mbctl tree /Web",
     [](CLI::App* c, Invocation* in) {
       Path(c, in, false);
       ShowItems(c, in);
     },
     TreeCommand},
    {"find",
     "List every item of a subtree, one a line with its key's path in "
     "front; a key without items as its path alone",
     "mbctl find /Web | grep '#1015 '",
     [](CLI::App* c, Invocation* in) {
       Path(c, in, false);
       ShowItems(c, in);
     },
     FindCommand},
    {"diff",
     "Show what differs from A to B, each a key or a port file, as plan shows "
     "it (exit 0: the same, 1: they differ, 2: trouble)",
     "mbctl diff /Web/Site1 site.dat",
     [](CLI::App* c, Invocation* in) {
       // Either side may be a key or a file, so A goes to path even when it names a file; nothing
       // here tells the two apart.
       c->add_option("A", in->path,
                     "A key path, or a port file (- for standard input)")
           ->required();
       c->add_option("B", in->target,
                     "A key path, or a port file (- for standard input)")
           ->required();
       ShowSecure(c, in);
       Json(c, in,
            "Write one JSON document: one difference a line, then the "
            "counts, as plan --json");
     },
     DiffCommand},
    {"dump", "Show a port file as text, one line per item",
     "mbport -e /Web/Site1 /dev/stdout | mbctl dump -",
     [](CLI::App* c, Invocation* in) {
       PortFile(c, in, "The port file; - reads standard input");
       ShowSecure(c, in);
       Json(c, in,
            "Write one JSON document, one item a line, that keeps every "
            "byte of the file: mbctl pack makes the file again from it");
     },
     DumpCommand},
    {"pack",
     "Write a port file from its JSON form, as mbctl dump --json writes it",
     "mbctl pack site.json site.dat",
     [](CLI::App* c, Invocation* in) {
       // Here file is the input and target the output, unlike in diff, where target is the second
       // side compared.
       c->add_option("JSONFILE", in->file,
                     "The JSON document; - reads standard input")
           ->required();
       c->add_option("PORTFILE", in->target,
                     "The port file, replaced only once the whole document "
                     "is packed; - writes standard output")
           ->required();
     },
     PackCommand},
    {"plan",
     "Show what mbport -i KEY FILE would change (exit 0: nothing, 1: "
     "changes, 2: errors)",
     "mbctl plan /Web/Site2 site.dat",
     [](CLI::App* c, Invocation* in) {
       c->add_option("KEY", in->path, "Where the import would go")->required();
       PortFile(c, in, "The port file; - reads standard input");
       c->add_flag("--replace", in->replace,
                   "Also show what a restore would delete under KEY");
       ShowSecure(c, in);
       Json(c, in,
            "Write one JSON document: one operation a line, then the "
            "counts");
     },
     PlanCommand},
    {"restore", "Replace the subtree under KEY with FILE, all or nothing",
     "mbctl restore /Web/Site1 site.dat",
     [](CLI::App* c, Invocation* in) {
       c->add_option("KEY", in->path, "The key whose subtree is replaced")
           ->required();
       PortFile(c, in,
                "The port file, read twice: a regular file (- for standard "
                "input redirected from one)");
     },
     RestoreCommand},
    {"check",
     "Check the whole store and list the problems found (exit 0: sound, 1: "
     "problems)",
     "mbctl check", [](CLI::App*, Invocation*) {}, CheckCommand},
    {"upgrade",
     "Convert a store an earlier build wrote to this build's layout, in one "
     "transaction (any write does it too)",
     "mbctl upgrade", [](CLI::App*, Invocation*) {}, UpgradeCommand},
    {"key",
     "The keys that seal secure items: list them with the items each seals, "
     "or add a new one that seals from now on",
     "mbctl key list",
     [](CLI::App* c, Invocation* in) {
       // A word other than list or new fails the parse, so it ends in the usage status and
       // KeyCommand is not run.
       c->add_option("ACTION", in->action,
                     "list: the key file's keys and the secure items each "
                     "seals; new: add a key, the newest")
           ->required()
           ->check(CLI::IsMember({"list", "new"}));
     },
     KeyCommand},
    {"rekey",
     "Seal every secure item under PATH with the newest key, in one "
     "transaction, so that older keys may be retired",
     "mbctl rekey /Web",
     [](CLI::App* c, Invocation* in) { Path(c, in, false); }, RekeyCommand},
    {"rev", "Show the store's revision: the number of its latest change",
     "mbctl rev",
     [](CLI::App* c, Invocation* in) {
       c->add_flag("--identity", in->identity,
                   "Show the revision with its identity, REV@IDENTITY, as "
                   "watch --since takes it");
     },
     RevCommand},
    {"watch",
     "Show each committed change at KEY or below, a line each, until "
     "interrupted",
     "mbctl watch /Web --since 41",
     [](CLI::App* c, Invocation* in) {
       c->add_option("KEY", in->path, "The key to watch (default: / the root)");
       auto* since = c->add_option(
           "--since", in->since,
           "First show the changes after revision REV, if the store still "
           "holds them (REV@IDENTITY: and if REV is still the revision that "
           "had IDENTITY)");
       since->type_name("REV");
       // Records that --since was given, so that a watch from now on can be told from one after a
       // revision without setting aside a special value of since.
       since->each([in](const std::string&) { in->has_since = true; });
       c->add_flag("--restart-if-rewritten", in->restart_if_rewritten,
                   "When the store's history was rewritten under the watch "
                   "(a failover lost revisions it read), say so and go on "
                   "from now instead of exiting 1");
       Json(c, in, "Write each change as a line of JSON");
     },
     WatchCommand},
};

// The subcommand given on the command line, or null.
const CLI::App* Given(const CLI::App& app) {
  // Asks the parser rather than Main's chosen, which is set by a callback and may still be null
  // when a parse has failed. Main can so name the command in its error messages.
  for (const CLI::App* sub : app.get_subcommands()) {
    if (sub->parsed()) return sub;
  }
  return nullptr;
}

// The first word that stands where a command belongs and is none; empty
// when there is no such word.
std::string UnknownCommand(int argc, char** argv) {
  // Walks the words as typed, since it is needed after a failed parse. In mbctl --db a.db lst it
  // skips --db with its value and returns lst. A new global option that takes a separate value has
  // to be added to the test below, or its value would be taken for a command.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--db" || word == "--wait") {
      ++i;
    } else if (word.empty() || word[0] != '-') {
      for (const CommandSpec& spec : kCommands) {
        // A known command ends the search: the words after it are its arguments.
        if (word == spec.name) return "";
      }
      return word;
    }
  }
  return "";
}

// Parses, checks what the parser let through, runs the command and turns its outcome into the exit
// status. A command line refused before the run returns kUsageStatus, so no command function sees
// it.
int Main(int argc, char** argv) {
  CLI::App app{
      "mbctl: create, inspect and change keys and data items of the "
      "metabase store, and read port files as text.",
      "mbctl"};
  // Exactly one command: a parse that returns normally has run one command's callback, which is
  // what makes chosen non-null when it is used below.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "mbctl " MBPORT_VERSION);
  Invocation in;
  auto* db = app.add_option(
      "--db", in.location,
      "The store: a SQLite file, or a postgresql:// URI (default: "
      "$METABASE_DB, else $XDG_DATA_HOME/metabase/metabase.db, else "
      "~/.local/share/metabase/metabase.db)");
  // Taken as text and checked after the parse by ParseWaitMs, whose message is then printed in
  // mbctl's own form.
  std::string wait;
  auto* wait_option = app.add_option(
      "--wait", wait,
      "How long a change waits for another writer to finish, in ms (default "
      "1000; the store's METABASE_WAIT_MS may make it longer)");
  wait_option->type_name("MS");
  app.add_flag("-q,--quiet", in.quiet,
               "No progress line on a terminal during long work");
  app.footer("Run mbctl COMMAND --help for a command's arguments.");
  // Words nothing takes are reported below, in the order typed.
  app.allow_extras();

  const CommandSpec* chosen = nullptr;
  for (const CommandSpec& spec : kCommands) {
    CLI::App* command = app.add_subcommand(spec.name, spec.summary);
    // --db, --wait and --quiet may come after the command too; so do words the
    // command does not take, which fall through to the extras above.
    command->fallthrough();
    command->footer(std::string("Example: ") + spec.example);
    spec.declare(command, &in);
    // spec is a reference into kCommands, so the pointer stays good after the loop; a loop over
    // copies would leave it dangling.
    command->callback([&chosen, &spec] { chosen = &spec; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The library reports --help and --version by throwing too, with the success code; exit prints
    // the text and gives the status.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);  // --help, --version
    }
    const CLI::App* given = Given(app);
    // Since extras are allowed, a misspelt command makes the parser complain that a command is
    // missing, so the word itself is named instead. When a command was recognised, the error lies
    // in its arguments and the parser's message is used.
    if (const std::string word = UnknownCommand(argc, argv);
        given == nullptr && !word.empty()) {
      std::fprintf(stderr, "mbctl: unknown command '%s' (see mbctl --help)\n",
                   word.c_str());
    } else {
      std::fprintf(stderr, "mbctl: %s (see mbctl%s%s --help)\n", e.what(),
                   given ? " " : "", given ? given->get_name().c_str() : "");
    }
    return kUsageStatus;
  }
  if (const CLI::App* given = Given(app); given != nullptr) {
    // Words left over after a successful parse. mbctl rm /A /B gives rm its PATH and leaves /B,
    // reported as: The following argument was not expected: /B.
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
      std::string list;
      for (const std::string& extra : extras) list += " " + extra;
      std::fprintf(stderr,
                   "mbctl: The following argument%s not expected:%s (see "
                   "mbctl %s --help)\n",
                   extras.size() == 1 ? " was" : "s were", list.c_str(),
                   given->get_name().c_str());
      return kUsageStatus;
    }
  }
  // Tested before the default is filled in: an empty --db, as from an unset shell variable, would
  // otherwise act on the default store.
  if (db->count() > 0 && in.location.empty()) {
    std::fprintf(stderr, "mbctl: --db must name the store\n");
    return kUsageStatus;
  }
  if (in.location.empty()) in.location = DefaultStoreLocation();
  if (wait_option->count() > 0) {
    // The result is an error text, empty when the number was accepted. Without --wait, in.wait_ms
    // keeps the value it started with.
    if (std::string r = ParseWaitMs("--wait", wait, &in.wait_ms); !r.empty()) {
      std::fprintf(stderr, "mbctl: %s\n", r.c_str());
      return kUsageStatus;
    }
  }

  // Stands outside the try, so that Finish can still be called on it after a command ran out of
  // memory.
  Output out(in.quiet);
  Outcome outcome;
  try {
    outcome = chosen->run(in, out);
  } catch (const std::bad_alloc&) {
    // The command's resources unwind: a write handle not closed rolls back.
    outcome = {1, "not enough memory for this command"};
  }
  // Called before an error is printed, and whatever the outcome, so that its result can count in
  // the exit status.
  const bool written = out.Finish();
  // Tested apart from the status, which may be nonzero without an error, such as the 1 that plan's
  // help gives for changes.
  if (!outcome.error.empty()) {
    // One line, whatever names and texts it quotes.
    std::fprintf(stderr, "mbctl: %s\n", OneLine(outcome.error).c_str());
  }
  // Output that could not be written must not look like success: status 0 becomes 1, while a
  // status of 1 or 2 is kept.
  if (!written) return outcome.status == 0 ? 1 : outcome.status;
  return outcome.status;
}

}  // namespace
}  // namespace mb

int main(int argc, char** argv) {
  if (!mb::InitApplicationFramework()) return 1;
  // The arguments as typed are parsed from a copy: the originals are what
  // other users see, and lose any password.
  std::vector<std::string> typed(argv, argv + argc);
  // Points into the strings of typed, so typed must not change or go away before Main returns;
  // each string keeps a 0 after its data, as argv words need.
  std::vector<char*> copy;
  for (std::string& word : typed) copy.push_back(word.data());
  // An argv ends by convention with a null pointer that argc does not count.
  copy.push_back(nullptr);
  // Must come after the copy is made, or the password would be lost to the parser as well. The
  // warning does not stop the command, which goes on with the copy.
  if (mb::HidePasswordsInArgs(argc, argv)) {
    std::fprintf(stderr,
                 "mbctl: warning: a password in --db can be read by every "
                 "user of this machine while mbctl starts; keep it in a "
                 "password file (PGPASSFILE, ~/.pgpass) or in PGPASSWORD\n");
  }
  return mb::Main(argc, copy.data());
}

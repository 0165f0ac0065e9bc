/*
 * Holds the program's command line as constant tables of commands, options, arguments and help
 * texts, with the functions that turn words matched against them into a typed IndexCommand. A
 * reader walks the tables with find, takes one slot per argument from defaults, lets convert check
 * and store each option's value, and passes the filled Arguments to the leaf's build pointer.
 * Slots and table entries are paired by index: options[i] in Arguments belongs to options[i] of
 * the same Command throughout. The tables are constexpr and name one another, so an array has to
 * be defined before the one that uses it.
 */
#include "command_table.hpp"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <velk/env/timeout.hpp>

#include <charconv>
#include <chrono>
#include <type_traits>

namespace velk::cli::table {
namespace {

// "DB" and "db", "on-error" and "on_error".
bool same_name(std::string_view argument, std::string_view field) {
    // Folding replaces one character by one character, so names of different length cannot match;
    // the check also keeps argument[i] within bounds below.
    if (argument.size() != field.size()) return false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only the argument's side is folded, and only for ASCII letters, so a record's field has
        // to be spelled in lower case with underscores. "dry-run" becomes "dry_run" and matches; a
        // field named dryRun never would.
        char c = argument[i] >= 'A' && argument[i] <= 'Z' ? static_cast<char>(argument[i] - 'A' + 'a') : argument[i];
        if (c == '-') c = '_';
        if (c != field[i]) return false;
    }
    return true;
}

// Fills each field of the command's record from the argument of the same name; the table test
// checks that every field has one.
template <class Record>
IndexCommand build(const Command& command, Arguments&& args) {
    // A field that no argument matches keeps its member initialiser. Ping, DbList and
    // DatabaseNames have no fields, so for them this is already the result.
    Record record{};
    // Visits the members listed in the record's BOOST_DESCRIBE_STRUCT, so a new field has to be
    // added there as well. The lambda is instantiated per member, which lets if constexpr choose
    // the assignment by the field's type.
    boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>([&](auto member) {
        auto& field = record.*member.pointer;
        using Field = std::decay_t<decltype(field)>;
        // A `many` argument has no slot in args.positionals, so index i fits only while such an
        // argument comes last. For doc import, DB is slot 0 and FILE, at index 1, takes args.rest
        // instead.
        for (std::size_t i = 0; i < command.positionals.size(); ++i) {
            if (!same_name(command.positionals[i].name, member.name)) continue;
            // The vector takes the whole of rest, so a command can have one such argument at most.
            // A field of a type not handled here or below still compiles and is silently left at
            // its initialiser.
            if constexpr (std::is_same_v<Field, std::vector<std::string>>) field = std::move(args.rest);
            else if constexpr (std::is_same_v<Field, std::string>) field = std::move(args.positionals[i]);
        }
        for (std::size_t i = 0; i < command.options.size(); ++i) {
            if (!same_name(command.options[i].long_name, member.name)) continue;
            auto& given = args.options[i];
            // Plain string, bool and integer fields are copied whether or not the option was
            // typed, because defaults has already put the table's default in the slot. A flag has
            // no text: its reader sets integer to 1.
            if constexpr (std::is_same_v<Field, std::string>) field = std::move(given.text);
            else if constexpr (std::is_same_v<Field, bool>) field = given.integer != 0;
            else if constexpr (std::is_same_v<Field, std::int64_t>) field = given.integer;
            else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
                // Optional fields look at `given`, so that an absent option stays distinct from
                // any value: "--offset 0" yields an offset holding 0, no --offset an empty one.
                if (given.given) field = std::move(given.text);
            } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
                if (given.given) field = given.integer;
            } else if constexpr (std::is_same_v<Field, std::optional<std::chrono::nanoseconds>>) {
                // The count that convert stored for a Value::seconds option is read back as
                // nanoseconds here; the unit has to stay the same in both places.
                if (given.given) field = std::chrono::nanoseconds(given.integer);
            }
        }
    });
    return record;
}

// convert compares a value with these exactly, case included, and lists them in this order when it
// refuses one: "red" gives "expected one of auto, always, never".
constexpr std::string_view color_choices[] = {"auto", "always", "never"};

// Positions matter: read_plain reaches entries as globals[table::start], globals[table::stop] and
// globals[table::socket], so inserting or reordering means adjusting those indexes too. It handles
// just these three; a line with --compact, --color or --verbose is left to the grammar's parser.
constexpr Option globals[] = {
    {.long_name = "start",
     .help = "Register all components with velk_proc and start them",
     .manual = "Register all components with velk_proc and start them. The two actions *velk_indexer_server* and "
               "*velk_indexer_ui*, executables in the same directory as *velk_indexer*, are registered as the "
               "service *velk_indexer*, the service is started, and its status is polled every 500 ms for up to "
               "60 seconds until it is running. While it waits, and standard error is a terminal, one line there "
               "shows the service's state and the seconds left, rewritten in place and cleared when the wait ends. "
               "*--start* wins over *--stop* and over any command."},
    {.long_name = "stop",
     .help = "Stop all components via velk_proc",
     .manual = "Stop all components via velk_proc. The status of the service *velk_indexer* is polled every 500 ms "
               "for up to 15 seconds until it has exited, with the same line on a terminal; a service that is "
               "already stopped is reported as such. *--stop* wins over any command."},
    {.long_name = "socket",
     .value = Value::text,
     .value_name = "SOCKET",
     .help = "Server Unix socket path",
     .manual = "The index server's Unix socket path. The default is $HOME followed by "
               "/velk/var/sockets/velk_indexer_server.sock, by plain concatenation; /root stands in for *HOME* "
               "when it is unset or not valid UTF-8. It applies to neither *--start* nor *--stop*.",
     .names_a_path = true},
    {.short_name = 'c',
     .long_name = "compact",
     .help = "Print each result on one line",
     .manual = "Prints the result as compact JSON on one line, members sorted as always, for JSON-lines "
               "pipelines; a large result is written out as it is made, as a pretty one is."},
    {.long_name = "color",
     .value = Value::text,
     .value_name = "WHEN",
     .help = "Colour the result: auto, always or never",
     .default_value = "auto",
     .manual = "Colours member names, strings, numbers and the literals true, false and null of the result. "
               "*auto* (the default) does so when standard output is a terminal, unless *NO_COLOR* is set to "
               "anything but the empty text or *TERM* is *dumb*; *always* and *never* say so whatever the "
               "terminal and environment. Output to a pipe or a file is uncoloured unless *always* is given.",
     .choices = color_choices},
    {.short_name = 'v',
     .long_name = "verbose",
     .help = "Trace each call on standard error (as VELK_TRACE=1)",
     .manual = "Writes a line to standard error for each call, as *VELK_TRACE*=1 does; *VELK_TRACE*=2 still "
               "adds the bodies."},
};

constexpr Positional database_name[] = {{"NAME", "Database name"}};
// The same NAME, used by delete and info, which act on a database that is already there and so can
// offer the server's names as completions. create uses database_name, without them, as its name is
// a new one.
constexpr Positional existing_database[] = {{"NAME", "Database name", false, Completion::databases}};

constexpr Option db_create_options[] = {
    {.long_name = "schema",
     .value = Value::text,
     .value_name = "SCHEMA",
     .help = "Schema as JSON, - for standard input, @PATH for a file",
     .manual = "The schema to create the database with, instead of the default one: a JSON text, *-* for standard "
               "input or *@*_PATH_ for a file, read and checked as *doc add* reads its _DOC_ before anything is "
               "sent, and passed on as it is; its meaning is the server's.",
     .names_a_path = true},
};

// The template argument of build has to be the record whose fields carry the names of the
// command's arguments: NAME and --schema fill DbCreate's name and schema. A name that matches no
// field still compiles, and its value is dropped.
constexpr Command db_commands[] = {
    {.name = "list", .about = "List all databases", .manual = "List all databases.", .build = build<DbList>},
    {.name = "create",
     .about = "Create a database",
     .manual = "Create a database with the default schema: the fields id (str), title and body (text), each stored "
               "and indexed; or with the schema *--schema* gives.",
     .positionals = database_name,
     .options = db_create_options,
     .build = build<DbCreate>},
    {.name = "delete",
     .about = "Delete a database",
     .manual = "Delete a database.",
     .positionals = existing_database,
     .build = build<DbDelete>},
    {.name = "info",
     .about = "Show database info",
     .manual = "Show database info: selects _NAME_ first, then asks for its information.",
     .positionals = existing_database,
     .build = build<DbInfo>},
};

// Both are single words, so read_plain wants exactly two. A query of several words has to be
// quoted: unquoted, "search articles full text" has three words and goes to the parser.
constexpr Positional search_arguments[] = {
    {"DB", "Database name", false, Completion::databases},
    {.name = "QUERY", .help = "Search query string", .of_words = "a query"}};
// The default of 10 here is the one that counts, since build overwrites Search::limit with the
// slot's value; the initialiser in the record only repeats it. Neither option sets a minimum or
// maximum, so convert accepts any signed 64-bit number.
constexpr Option search_options[] = {
    {.short_name = 'l',
     .long_name = "limit",
     .value = Value::integer,
     .value_name = "LIMIT",
     .help = "Maximum number of results",
     .default_value = "10",
     .manual = "At most _LIMIT_ results, 10 unless given; _LIMIT_ is a signed 64-bit decimal integer and is passed "
               "on as given, zero and negative values included."},
    {.long_name = "offset",
     .value = Value::integer,
     .value_name = "OFFSET",
     .help = "Results to pass over first, for paging (as the server counts them)",
     .manual = "Sends _OFFSET_, a signed 64-bit decimal integer, as the search's \"offset\", for paging through "
               "results together with *--limit*; sent only when given. What it counts is the server's to say."},
};

// There is no default, so without --wait the slot is not marked given and Health::wait stays
// empty.
constexpr Option health_options[] = {
    {.long_name = "wait",
     .value = Value::seconds,
     .value_name = "SECONDS",
     .help = "Retry connecting for up to SECONDS until the server answers",
     .manual = "While the server cannot be connected to, tries again about every 100 ms for up to _SECONDS_ "
               "(fractions allowed, as in *VELK_TIMEOUT*), then behaves as *health* does: for scripts that wait "
               "for the server after *--start*. Any answer of the server ends the wait, an error too."},
};

// DOC is stored as typed; "-" and "@PATH" are not resolved at this stage. A lone "-" starts with a
// dash, so read_plain leaves such a line to the parser.
constexpr Positional doc_add_arguments[] = {
    {"DB", "Database name", false, Completion::databases},
    {"DOC", "Document as JSON string, - for standard input, @PATH for a file"}};

// FILE takes zero or more words and has to stay last. read_plain counts 2 - 1 = 1 fixed argument,
// so "doc import articles" is complete, and further words go to rest in the order typed.
constexpr Positional doc_import_arguments[] = {
    {"DB", "Database name", false, Completion::databases},
    {"FILE", "JSON lines, one JSON array or a stream of JSON values, gzip or zstd compressed or not; - or none "
             "for standard input", true, Completion::files}};
// The empty text that stands for "told by the input" in DocImport::format is not a choice, so
// "--format=" is refused; leaving the option out is the way to get it.
constexpr std::string_view import_formats[] = {"lines", "array", "stream"};
// The default of --on-error has to be one of these: defaults ignores a refusal by convert, so a
// default missing here would silently leave on_error without it.
constexpr std::string_view import_error_modes[] = {"stop", "skip"};
// Each long name maps to a DocImport field, on-error to on_error and dry-run to dry_run. The
// bounds are checked by convert while the line is read, before any call is made. dry-run sets no
// value kind and ends up as a bool.
constexpr Option doc_import_options[] = {
    {.long_name = "format",
     .value = Value::text,
     .value_name = "FORMAT",
     .help = "lines, array or stream; told by the input when not given",
     .manual = "*lines*: one JSON value per line, blank lines skipped; *array*: one JSON array of documents; "
               "*stream*: JSON values one after another, separated by white space, each over as many lines as it "
               "takes (as *jq* writes them). Unless given, an input whose first byte that is not white space is "
               "*[* is an array; one whose first line ends inside an object or array it opened, right after *{*, "
               "*[* or *,*, is a stream; any other is JSON lines. "
               "Input compressed with gzip or zstd is recognised by its first bytes and read as it is.",
     .choices = import_formats},
    {.long_name = "jobs",
     .value = Value::integer,
     .value_name = "N",
     .help = "Up to N additions in flight at once (their order then not kept)",
     .default_value = "1",
     .manual = "Up to _N_ \"doc.add\" calls in flight at once, each on its own connection and thread, at most "
               "64; with more than one the order of the additions among them is not kept.",
     .minimum = 1,
     .maximum = 64},
    {.long_name = "on-error",
     .value = Value::text,
     .value_name = "MODE",
     .help = "stop at the first failed document, or skip it and go on",
     .default_value = "stop",
     .manual = "*stop* (the default) ends the import at the first document that is not JSON or that the server "
               "refuses, once the calls in flight are answered; *skip* reports each and goes on. A failure of "
               "the connection or the time-out always stops.",
     .choices = import_error_modes},
    {.long_name = "skip",
     .value = Value::integer,
     .value_name = "N",
     .help = "Start after the first N documents (resume)",
     .default_value = "0",
     .manual = "Start after the first _N_ documents of the input: the summary's \"resume_skip\" after an import "
               "that stopped, which counts the failed document it stopped at as passed; to send that one again "
               "once fixed, pass one less (the summary's \"stopped_at\" names it).",
     .minimum = 0},
    {.long_name = "results",
     .value = Value::text,
     .value_name = "PATH",
     .help = "Write each document's outcome to PATH as JSON lines",
     .manual = "Writes one JSON line per document to _PATH_: its \"input\", \"line\" and \"document\" (its "
               "number, as *--skip* counts), and the server's \"result\" or the \"error\", with "
               "\"unanswered\" true when the call got no answer, so that what became of it is not known.",
     .names_a_path = true},
    {.long_name = "resume",
     .value = Value::text,
     .value_name = "PATH",
     .help = "Send only what the results at PATH do not record as added",
     .manual = "Reads _PATH_, the *--results* of an earlier import of the same input, and sends only the "
               "documents it does not record as added, whatever *--jobs* was: none the server answered is sent "
               "twice. Refused and unanswered documents are sent again (the server may or may not hold an "
               "unanswered one). With *--results* naming the same file, the new results are appended to it.",
     .names_a_path = true},
    {.long_name = "dry-run",
     .help = "Read and check every document, send nothing",
     .manual = "Reads and checks every document, reports the bad ones, and prints the summary, without "
               "connecting to the server."},
};

// Help text only: these rows neither produce nor check the summary, so a member renamed where it
// is written has to be renamed here by hand.
constexpr Note import_summary[] = {
    {"read", "Documents read, skipped ones included"},
    {"skipped", "Documents passed over by --skip or --resume"},
    {"added", "Documents the server added; with --dry-run \"valid\", those found good"},
    {"failed", "Documents not JSON, too large or refused by the server"},
    {"resume_skip", "The N of --skip N that goes on after a stop"},
    {"unanswered", "Documents sent but not answered, by input and line"},
    {"seconds", "The time taken"},
    {"per_second", "Documents added per second"},
    {"stopped_at", "After a stop at a failed document: its input, line, column and number"},
};
// The signal statuses are 128 plus the signal's number: 1 for SIGHUP, 2 for SIGINT and 15 for
// SIGTERM.
constexpr Note import_statuses[] = {
    {"0", "Every document added"},
    {"1", "Any failed, or the import stopped"},
    {"2", "A rejected command line"},
    {"129, 130, 143", "After SIGHUP, SIGINT or SIGTERM"},
};
constexpr Note import_example[] = {
    {"velk_indexer doc import articles corpus.ndjson.gz --jobs 4 --results results.jsonl",
     "Four additions at a time, each document's outcome in results.jsonl"},
};
constexpr Notes import_epilogue[] = {
    {"Summary", import_summary},
    {"Exit status", import_statuses},
    {"Example", import_example},
};

// The manuals state figures, such as 256 MiB per document and slices of about 100 ms, that nothing
// in this table enforces; they have to be changed together with the code that does.
constexpr Command doc_commands[] = {
    {.name = "add",
     .about = "Add a document (JSON string)",
     .manual = "Add a document given as a JSON string (any JSON value) to _DB_. A _DOC_ of *-* reads the document "
               "from standard input, *@*_PATH_ from the file at _PATH_: the way for documents too large for an "
               "argument (over 128 KiB). _DOC_ is checked before anything is sent; a source that cannot be read "
               "fails naming it and the system's reason.",
     .positionals = doc_add_arguments,
     .build = build<DocAdd>},
    {.name = "import",
     .about = "Add many documents: JSON lines, an array or a stream",
     .manual = "Adds every document of each _FILE_ to _DB_, or of standard input when _FILE_ is *-* or none is "
               "given (named \"(standard input)\" in messages), read as a stream and each checked as *doc add* "
               "checks its _DOC_. Every _FILE_ is opened before anything is sent. Under the selection lock, held "
               "for slices of about 100 ms at a time, it selects _DB_ and adds the documents one by one in input "
               "order. A document that is not JSON, is larger than 256 MiB or that the server refuses is reported "
               "as one line _FILE_:_LINE_:_COLUMN_: _message_ on standard error. At the end one result is "
               "printed: the documents read, added and failed, the number to pass to *--skip* to resume, the "
               "documents sent but not answered, the seconds taken and documents per second, and after a stop at "
               "a failed document, where it is. Exit status 0 when every document was added, 1 when any failed "
               "or the import stopped, 129, 130 or 143 after SIGHUP, SIGINT or SIGTERM: the first ends the "
               "import once the calls in flight are answered, a second at once.",
     .positionals = doc_import_arguments,
     .options = doc_import_options,
     .build = build<DocImport>,
     .epilogue = import_epilogue},
};

// The root of the tree. db and doc are groups: they have subcommands and no build, and a reader
// has to go on to one of their leaves. plain_word refuses any name found in this tree, nested and
// hidden ones included, so searching for the word "list" goes through the parser.
constexpr Command commands[] = {
    {.name = "health",
     .about = "Check server health",
     .manual = "Check server health (the method rpc.health).",
     .options = health_options,
     .build = build<Health>},
    {.name = "ping", .about = "Ping the server", .manual = "Ping the server (the method server.ping).",
     .build = build<Ping>},
    {.name = "db", .about = "Database operations", .subcommands = db_commands},
    {.name = "search",
     .about = "Search documents in a database",
     .manual = "Search documents in a database: selects _DB_, then searches it for _QUERY_.",
     .positionals = search_arguments,
     .options = search_options,
     .build = build<Search>},
    {.name = "doc", .about = "Document operations", .subcommands = doc_commands},
    // The database names a shell completes, one a line; nothing at all when no server answers.
    {.name = "__complete-databases", .build = build<DatabaseNames>, .hidden = true},
};

// The third line mixes both kinds of option after a command: -l is search's own, -c is a global.
constexpr Note examples[] = {
    {"velk_indexer db create articles", "Create a database with the default schema"},
    {"velk_indexer doc import articles corpus.ndjson.gz", "Load a compressed corpus of JSON lines"},
    {"velk_indexer search articles 'full text' -l 5 -c", "The first five hits, on one line"},
    {"velk_indexer --start && velk_indexer health --wait 10", "Start the suite and wait for the server"},
};

// The first two are read by with_timeout before anything is sent, and a value that makes no sense
// there ends the run with status 2.
constexpr Note environment[] = {
    {"VELK_TIMEOUT", "Bound on each call in seconds, fractions allowed"},
    {"VELK_TRACE", "1: each call on standard error; 2: with the bodies"},
    {"VELK_PROC_SOCKET", "The supervisor's socket for --start and --stop"},
    {"NO_COLOR", "Set and not empty: no colour unless --color always"},
    {"HOME", "Where the default sockets are"},
};

// help and version_option stand outside globals, so code that goes through the globals does not
// meet them and has to add them itself, as is_option_name does. The version is joined by literal
// concatenation, which requires VELK_VERSION to be a string literal.
constexpr Program the_program{
    .name = "velk_indexer",
    .version = "velk_indexer " VELK_VERSION,
    .about = "Velk Indexer CLI \u2014 interact with the search server",
    .globals = globals,
    .help = {.short_name = 'h',
             .long_name = "help",
             .help = "Print help",
             .manual = "Print the help of the program or, after a command, of that command, and exit."},
    .version_option = {.short_name = 'V',
                       .long_name = "version",
                       .help = "Print version",
                       .manual = "Print the program's name and version, and exit. Accepted by the program only, not "
                                 "after a command."},
    .help_about = "Print this message or the help of the given subcommand(s)",
    .help_argument = {"COMMAND", "The subcommand whose help to print"},
    .commands = commands,
    .examples = examples,
    .environment = environment,
};

// Every name an option has anywhere in the table, as typed.
bool names_an_option(std::string_view text, std::span<const Option> options) {
    for (const Option& o : options) {
        // The whole text has to be the name: "-l" matches, while "-l5" and "--limit=5" do not. A
        // short_name of 0 means the option has none.
        if (text.size() == 2 && o.short_name != 0 && text[0] == '-' && text[1] == o.short_name) return true;
        if (text.size() == o.long_name.size() + 2 && text.starts_with("--") && text.substr(2) == o.long_name) return true;
    }
    return false;
}

bool names_an_option(std::string_view text, std::span<const Command> commands) {
    // Looks at a command's own options, then calls itself for its subcommands; the recursion ends
    // at leaves, whose list of subcommands is empty.
    for (const Command& c : commands)
        if (names_an_option(text, c.options) || names_an_option(text, c.subcommands)) return true;
    return false;
}

}  // namespace

// Covers the whole table, not just the options valid at one place, since convert does not know
// which command it serves. "db create x --schema -l" is therefore refused although -l belongs to
// search.
bool is_option_name(std::string_view text) {
    const Program& p = the_program;
    const Option builtin[] = {p.help, p.version_option};
    return names_an_option(text, p.globals) || names_an_option(text, builtin) || names_an_option(text, p.commands);
}

// The object is static and constant, so callers may keep pointers and views into it. read_plain
// relies on this when it compares level.data() with program.commands.data() to tell whether it is
// still at the top.
const Program& program() { return the_program; }

// Searches one level only: "list" is not found among the top commands, but is in db's subcommands.
// The match is exact, and the pointer leads into the table the caller passed; null means no such
// command.
const Command* find(std::span<const Command> commands, std::string_view name) {
    for (const Command& c : commands)
        if (c.name == name) return &c;
    return nullptr;
}

// Returns nothing on success and otherwise the message for the user. `into` is written only after
// every check has passed, so a refused value leaves the slot as it was. A flag succeeds without
// touching the slot.
std::optional<std::string> convert(const Option& option, std::string_view text, Arguments::OptionValue& into) {
    switch (option.value) {
        case Value::none: return std::nullopt;
        case Value::text: {
            // Taking an option's name as a value would silently swallow the option ("--socket --start").
            if (is_option_name(text))
                return "a value is required but none was supplied (found option '" + std::string(text) + "')";
            // An option without choices takes any text that is not an option's name. The loop runs
            // on after a match because it also collects the list for the message.
            bool allowed = option.choices.empty();
            std::string listed;
            for (const auto choice : option.choices) {
                allowed = allowed || text == choice;
                listed.append(listed.empty() ? "" : ", ").append(choice);
            }
            if (!allowed) return "invalid value '" + std::string(text) + "': expected one of " + listed;
            into.text = text;
            into.given = true;
            return std::nullopt;
        }
        case Value::integer: {
            std::string_view digits = text;
            // from_chars accepts a leading minus but no plus, so one plus is removed first: "+5"
            // is read as 5.
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::int64_t value = 0;
            const char* end = digits.data() + digits.size();
            const auto parsed = std::from_chars(digits.data(), end, value, 10);
            // The whole text has to be used up: "5x" parses 5 but stops before the end, and a
            // number beyond 64 bits sets ec. The emptiness test comes first because front() must
            // not be called on an empty view, which is what a lone "+" leaves.
            if (digits.empty() || digits.front() == '+' || parsed.ec != std::errc() || parsed.ptr != end)
                return "invalid value '" + std::string(text) + "': expected a signed 64-bit decimal integer";
            // Bounds are inclusive and apply only where the table sets them. For --jobs, 1 and 64
            // pass while 0 and 65 are refused; --skip has a lower bound alone.
            if (option.minimum && value < *option.minimum)
                return "invalid value '" + std::string(text) + "': expected an integer of at least " +
                       std::to_string(*option.minimum);
            if (option.maximum && value > *option.maximum)
                return "invalid value '" + std::string(text) + "': expected an integer of at most " +
                       std::to_string(*option.maximum);
            into.text = text;
            into.integer = value;
            into.given = true;
            return std::nullopt;
        }
        case Value::seconds: {
            const auto seconds = velk::env::parse_seconds(text);
            if (!seconds) return "invalid value '" + std::string(text) + "': expected a positive number of seconds";
            into.text = text;
            into.integer = seconds->count();
            into.given = true;
            return std::nullopt;
        }
    }
    // All four cases return, so only a Value that none of them names gets here.
    return std::nullopt;
}

// Gives the Arguments a reader starts from, shaped to fit this command; build indexes the slots
// without checking, so it should be given one made for the same Command.
Arguments defaults(const Command& command) {
    Arguments args;
    // A `many` argument gets no slot, which is how read_plain splits the words: for doc import the
    // list has size 1, so word 0 fills DB and word 1 onwards goes to rest.
    for (const Positional& p : command.positionals)
        if (!p.many) args.positionals.emplace_back();
    // Flags get a slot too, so that the index in the table and the index here stay equal.
    args.options.resize(command.options.size());
    // A default goes through the same conversion as a typed value, so "10" becomes the integer 10.
    // The result is discarded: where convert refuses the default text, the slot simply keeps its
    // initial state.
    for (std::size_t i = 0; i < command.options.size(); ++i) {
        (void)convert(command.options[i], command.options[i].default_value, args.options[i]);
        // convert marks what it accepts as given, but a default was not typed; without this reset
        // an optional field whose option has a default would look as if the user had set it.
        args.options[i].given = false;
    }
    return args;
}

}  // namespace velk::cli::table

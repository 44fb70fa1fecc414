// A stand-in for powershell.exe in the printer tests, installed where the system keeps the real one. It
// keeps the system's printers and ports in a JSON state file (QP_POWERSHELL_STATE) and does what
// PowerShell does with the program's three kinds of command: the listing (compact JSON of the printers),
// the elevated launcher (runs the set-up or removal script it is given against the state) and nothing
// else. Every call's arguments go to "<state>.calls", one JSON line each, with the program's own path and,
// for a launcher, the script file's bytes and what another program of the user could do to that file.
//
// What the real PowerShell does and the stand-in does too, from the public documentation named at each:
// - Redirected output is written in the console's output encoding, the OEM code page (850 on a German or
//   French system), unless the script sets [Console]::OutputEncoding; an encoding with a byte-order mark
//   writes the mark first (.NET: Console.OutputEncoding, Encoding.GetPreamble).
// - "ConvertTo-Json" of an empty pipeline writes nothing, of one object that object alone; with
//   -InputObject an array stays an array, "[]" when empty (ConvertTo-Json, Microsoft.PowerShell.Utility).
// - "Get-Printer -Name" takes its value as a wildcard pattern: "*", "?", "[...]" and "`" for escaping,
//   letter case ignored; a pattern that matches nothing is no error, a plain name that matches nothing is
//   (Get-Printer, PrintManagement; about_Wildcards). "Where-Object Name -eq" compares whole names, letter
//   case ignored (about_Comparison_Operators).
// - "Start-Process <name>" finds a bare program name through PATH, folder by folder, trying the PATHEXT
//   extensions in order (Start-Process; about_Command_Precedence); the stand-in records what it started.
// - "powershell -File <script> <args>" binds the script's parameters as a command does: an argument that
//   starts with a dash (-, U+2013, U+2014 or U+2015) names a parameter, "-Name:value" binds the value
//   whatever it starts with, a parameter named with nothing after it fails with "Missing an argument"
//   (about_PowerShell_exe; about_Parameters; the dash characters of the Windows PowerShell language's
//   grammar).
//
// - A stopped Print Spooler ("spooler": "stopped" in the state) makes Get-Printer and Get-PrinterPort fail
//   with the spooler's text; a printer or port entry with an "error" (a printer whose server is away, a port
//   the user may not read) makes its query write that error in the entry's place and report the others.
//   Such a failure is a non-terminating error: with the default error action (Continue) its record goes to
//   the error stream and the script goes on with the objects the query did report; SilentlyContinue writes
//   nothing but still keeps the error; Stop, given as -ErrorAction or by $ErrorActionPreference, makes it a
//   terminating error (about_CommonParameters, -ErrorAction; about_Preference_Variables). -ErrorVariable
//   names a variable that receives the query's error records whatever the error action, Ignore aside
//   (about_CommonParameters, -ErrorVariable). Only a terminating error reaches a catch block; without one
//   it ends the script (about_Try_Catch_Finally). "throw" of an error record raises it as a terminating
//   error whose $_.Exception.Message is the record's own (about_Throw); the stand-in knows the statements
//   of the listing that use these (list_printers).
// - "powershell -Command" exits with the status of the script's last statement, 0 when it succeeded, 1 when
//   a terminating error ended the script, and N after "exit N"; "-File" likewise exits 0 unless the script
//   ends with an error or calls exit (about_PowerShell_exe). So a listing that only met non-terminating
//   errors still prints its "[]" and exits 0.
//
// A PowerShell that does not answer: "delay_ms" holds every call that long before it does anything, and
// "helper": true has it first start a process of its own that lives as long, as a query's remote call would;
// both ids go to "<state>.started" first, so a test can see they were ended. Each call also records what it
// sees of its own console: whether it has a window (GetConsoleWindow) and its start-up information.
//
// The launcher is modelled on the real Start-Process: it joins the -ArgumentList elements with single
// blanks, adds no quotes, and the elevated PowerShell splits that command line again by the rules of
// CommandLineToArgvW. A declined elevation prompt ("elevation": "refuse") is a non-terminating error that
// leaves $p null; the statements after the Start-Process then run as PowerShell would run them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::string utf8(const wchar_t* wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

// The script as PowerShell reads a -File: opened for reading, sharing reading only.
std::optional<std::string> read_script(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// What another program of the user could do to the script while the launcher runs, and its access rules
// as the system reports them.
json probe_script(const std::wstring& path) {
  auto can_open = [&](DWORD access) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  };
  json probe{{"writable", can_open(GENERIC_WRITE)}, {"deletable", can_open(DELETE)}};
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> descriptor(size);
  LPWSTR text = nullptr;
  if (size > 0 && GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    probe["dacl"] = utf8(text);
    LocalFree(text);
  }
  return probe;
}

std::string read_all(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::wstring& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << text;
}

void append_line(const std::wstring& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::app);
  out << text << '\n';
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

enum class Encoding { Oem, Utf8, Utf8WithMark };

Encoding output_encoding(const std::string& script) {
  if (script.find("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false") != std::string::npos ||
      script.find("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)") != std::string::npos) {
    return Encoding::Utf8;
  }
  if (script.find("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8") != std::string::npos ||
      script.find("[Console]::OutputEncoding = [Text.Encoding]::UTF8") != std::string::npos) {
    return Encoding::Utf8WithMark;
  }
  return Encoding::Oem;
}

// UTF-8 text as PowerShell writes it to a redirected stream.
std::string encoded(const std::string& text, Encoding encoding) {
  if (text.empty()) return text;
  if (encoding == Encoding::Utf8) return text;
  if (encoding == Encoding::Utf8WithMark) return "\xEF\xBB\xBF" + text;
  std::wstring wide_text = wide(text);
  int size =
      WideCharToMultiByte(850, 0, wide_text.data(), static_cast<int>(wide_text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(850, 0, wide_text.data(), static_cast<int>(wide_text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

bool equals_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

json* find_named(json& list, const std::string& name) {
  for (auto& entry : list) {
    if (equals_ignoring_ascii_case(entry.at("name").get<std::string>(), name)) return &entry;
  }
  return nullptr;
}

// PowerShell's wildcard pattern on UTF-16 text, letter case of ASCII letters ignored.
bool wildcard_match(const std::wstring& pattern, std::size_t p, const std::wstring& text, std::size_t t) {
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  while (p < pattern.size()) {
    wchar_t c = pattern[p];
    if (c == L'*') {
      for (std::size_t rest = t; rest <= text.size(); ++rest) {
        if (wildcard_match(pattern, p + 1, text, rest)) return true;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == L'?') {
      ++p;
      ++t;
      continue;
    }
    if (c == L'[') {
      std::size_t close = pattern.find(L']', p + 1);
      if (close == std::wstring::npos) return false;  // an open bracket is an invalid pattern
      bool matched = false;
      for (std::size_t i = p + 1; i < close; ++i) {
        if (i + 2 < close && pattern[i + 1] == L'-') {
          matched = matched || (lower(text[t]) >= lower(pattern[i]) && lower(text[t]) <= lower(pattern[i + 2]));
          i += 2;
        } else {
          matched = matched || lower(text[t]) == lower(pattern[i]);
        }
      }
      if (!matched) return false;
      p = close + 1;
      ++t;
      continue;
    }
    if (c == L'`' && p + 1 < pattern.size()) c = pattern[++p];
    if (lower(c) != lower(text[t])) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

// Where the set-up script looks up its target: the printers it finds.
std::vector<json*> find_target(json& printers, const std::string& script, const std::string& name) {
  std::vector<json*> found;
  bool exact = script.find("Get-Printer | Where-Object Name -eq $TargetPrinter") != std::string::npos;
  for (auto& entry : printers) {
    std::string entry_name = entry.at("name").get<std::string>();
    if (exact ? equals_ignoring_ascii_case(entry_name, name) : wildcard_match(wide(name), 0, wide(entry_name), 0)) {
      found.push_back(&entry);
    }
  }
  return found;
}

// What Get-Printer and Get-PrinterPort say when the Print Spooler service is stopped.
constexpr std::string_view spooler_unreachable =
    "The spooler service is not reachable.  Ensure the spooler service is running.";

enum class ErrorAction { Continue, SilentlyContinue, Stop };

ErrorAction error_action_named(std::string text) {
  if (!text.empty() && text.front() == '\'') text.erase(0, 1);
  if (text.starts_with("Stop")) return ErrorAction::Stop;
  if (text.starts_with("SilentlyContinue")) return ErrorAction::SilentlyContinue;
  return ErrorAction::Continue;
}

// A query's own -ErrorAction (its parameters run to the end of its pipeline element), else the script's
// $ErrorActionPreference, else Continue.
ErrorAction error_action(const std::string& script, std::size_t parameters_start) {
  std::size_t end = std::min(script.find_first_of(";|){", parameters_start), script.size());
  std::string parameters = script.substr(parameters_start, end - parameters_start);
  constexpr std::string_view own = "-ErrorAction ";
  if (std::size_t at = parameters.find(own); at != std::string::npos) {
    return error_action_named(parameters.substr(at + own.size()));
  }
  constexpr std::string_view preference = "$ErrorActionPreference = ";
  if (std::size_t at = script.find(preference); at != std::string::npos) {
    return error_action_named(script.substr(at + preference.size()));
  }
  return ErrorAction::Continue;
}

struct Query {
  std::size_t at;
  std::string cmdlet;
};

// Where the script calls Get-Printer and Get-PrinterPort, in the order they run.
std::vector<Query> printer_queries(const std::string& script) {
  std::vector<Query> queries;
  for (std::size_t at = script.find("Get-Printer"); at != std::string::npos; at = script.find("Get-Printer", at + 1)) {
    bool port = script.compare(at, 15, "Get-PrinterPort") == 0;
    queries.push_back({at, port ? "Get-PrinterPort" : "Get-Printer"});
  }
  return queries;
}

// The error record as the console host writes it to a redirected error stream.
std::string error_record(const Query& query, const std::string& message) {
  std::string cim_class = query.cmdlet == "Get-PrinterPort" ? "MSFT_PrinterPort" : "MSFT_Printer";
  return query.cmdlet + " : " + message + "\r\nAt line:1 char:" + std::to_string(query.at + 1) +
         "\r\n    + CategoryInfo          : NotSpecified: (" + cim_class + ":ROOT/StandardCimv2/" + cim_class + ") [" +
         query.cmdlet + "], CimException\r\n    + FullyQualifiedErrorId : HRESULT 0x800706ba," + query.cmdlet + "\r\n";
}

// The statements of the catch block that encloses `at`, if one does.
std::optional<std::vector<std::string>> catch_block(const std::string& script, std::size_t at) {
  std::size_t try_at = script.rfind("try {", at);
  std::size_t catch_at = script.find("} catch {", at);
  if (try_at == std::string::npos || catch_at == std::string::npos) return std::nullopt;
  std::size_t start = catch_at + 9;
  std::size_t end = start;
  for (int depth = 1; end < script.size(); ++end) {
    if (script[end] == '{') ++depth;
    if (script[end] == '}' && --depth == 0) break;
  }
  std::vector<std::string> statements;
  for (std::size_t from = start; from < end;) {
    std::size_t stop = std::min(script.find(';', from), end);
    std::string statement = script.substr(from, stop - from);
    statement.erase(0, statement.find_first_not_of(' '));
    statement.erase(statement.find_last_not_of(' ') + 1);
    if (!statement.empty()) statements.push_back(statement);
    from = stop + 1;
  }
  return statements;
}

// A terminating error raised at `query` with `message`: its catch block runs, or the script ends with the
// record and status 1.
int terminate_at(const std::string& script, const Query& query, const std::string& message, Encoding encoding) {
  auto handler = catch_block(script, query.at);
  if (!handler) {
    print(stderr, encoded(error_record(query, message), encoding));
    return 1;
  }
  for (const std::string& statement : *handler) {
    int code = 0;
    if (statement == "[Console]::Error.WriteLine($_.Exception.Message)") {
      print(stderr, encoded(message + "\r\n", encoding));
    } else if (std::sscanf(statement.c_str(), "exit %d", &code) == 1) {
      return code;
    } else {
      print(stderr, "stand-in: unknown statement: " + statement + "\n");
      return 3;
    }
  }
  // The try block ended before the list was made: the list converted is $null.
  if (script.find("ConvertTo-Json -InputObject") != std::string::npos) print(stdout, encoded("null", encoding));
  return 0;
}

// What one query gives: the entries of the state it reports and the non-terminating errors it writes. A
// stopped spooler gives nothing but its error; an entry with an "error" gives that error in its place (a
// printer whose server is away, a port the user may not read).
struct QueryRun {
  std::vector<json> objects;
  std::vector<std::string> errors;
};

QueryRun run_query(json& state, const Query& query) {
  QueryRun run;
  if (state.value("spooler", "running") == "stopped") {
    run.errors.emplace_back(spooler_unreachable);
    return run;
  }
  for (const auto& entry : state[query.cmdlet == "Get-PrinterPort" ? "ports" : "printers"]) {
    if (entry.contains("error")) {
      run.errors.push_back(entry["error"].get<std::string>());
    } else {
      run.objects.push_back(entry);
    }
  }
  return run;
}

// The variable a query's statement assigns ("$name = @(<query> ...)"), and the one its -ErrorVariable names.
std::string assigned_variable(const std::string& script, const Query& query) {
  std::string before = script.substr(0, query.at);
  std::smatch match;
  static const std::regex assignment(R"(\$(\w+) = @\($)");
  return std::regex_search(before, match, assignment) ? match[1].str() : std::string();
}

std::string error_variable(const std::string& script, const Query& query) {
  std::size_t end = std::min(script.find_first_of(";|){", query.at), script.size());
  std::string parameters = script.substr(query.at, end - query.at);
  std::smatch match;
  static const std::regex named(R"(-ErrorVariable (\w+))");
  return std::regex_search(parameters, match, named) ? match[1].str() : std::string();
}

// The listing script: each query in turn, its errors handled as its error action says (SilentlyContinue:
// kept in its -ErrorVariable only; Continue: the record on standard error too; Stop: a terminating
// error), then the statements the program's listing uses on what the queries gave:
//   if ($list.Count -eq 0 -and $errors.Count -gt 0) { throw $errors[0] }   (a terminating error whose
//     $_.Exception.Message is the error's own, about_Throw)
//   foreach ($e in @($a) + @($b)) { [Console]::Error.WriteLine($e.Exception.Message) }
int list_printers(json& state, const std::string& script) {
  Encoding encoding = output_encoding(script);
  if (state.contains("listing")) {  // a prepared answer, for the decoding cases
    const json& answer = state["listing"];
    print(stdout, encoded(answer.value("stdout", ""), encoding));
    print(stderr, encoded(answer.value("stderr", ""), encoding));
    return answer.value("exit", 0);
  }
  std::map<std::string, QueryRun> variables;  // by the names the script gives lists and errors
  QueryRun printers;
  QueryRun ports;
  for (const Query& query : printer_queries(script)) {
    QueryRun run = run_query(state, query);
    ErrorAction action = error_action(script, query.at + query.cmdlet.size());
    for (const std::string& error : run.errors) {
      if (action == ErrorAction::Stop) return terminate_at(script, query, error, encoding);
      if (action == ErrorAction::Continue) print(stderr, encoded(error_record(query, error), encoding));
    }
    std::string list = assigned_variable(script, query);
    std::string errors = error_variable(script, query);
    if (!list.empty()) variables[list].objects = run.objects;
    if (!errors.empty()) variables[errors].errors = run.errors;
    static const std::regex throw_check(
        R"(if \(\$(\w+)\.Count -eq 0 -and \$(\w+)\.Count -gt 0\) \{ throw \$(\w+)\[0\] \})");
    for (std::sregex_iterator it(script.begin(), script.end(), throw_check), done; it != done; ++it) {
      const std::smatch& check = *it;
      if (check[1] == list && check[2] == errors && check[3] == errors && run.objects.empty() && !run.errors.empty()) {
        return terminate_at(script, query, run.errors.front(), encoding);
      }
    }
    (query.cmdlet == "Get-PrinterPort" ? ports : printers) = std::move(run);
  }
  static const std::regex error_loop(
      R"(foreach \(\$(\w+) in ((?:@\(\$\w+\)(?: \+ )?)+)\) \{ \[Console\]::Error\.WriteLine\(\$(\w+)\.Exception\.Message\) \})");
  std::smatch loop;
  if (std::regex_search(script, loop, error_loop) && loop[1] == loop[3]) {
    static const std::regex variable(R"(\$(\w+))");
    std::string lists = loop[2].str();
    for (std::sregex_iterator it(lists.begin(), lists.end(), variable), done; it != done; ++it) {
      for (const auto& error : variables[(*it)[1].str()].errors) print(stderr, encoded(error + "\r\n", encoding));
    }
  }
  json objects = json::array();
  for (auto& printer : printers.objects) {
    json address = nullptr;
    json port_list = ports.objects;
    if (json* port = find_named(port_list, printer.at("port").get<std::string>())) {
      std::string host = port->value("host", "");
      int number = port->value("number", 0);
      if (!host.empty()) address = host + ":" + std::to_string(number == 0 ? 9100 : number);
    }
    std::string name = printer.at("name").get<std::string>();
    objects.push_back(json{{"name", name},
                           {"driver", printer.at("driver")},
                           {"port", printer.at("port")},
                           {"address", address},
                           {"isVirtual", equals_ignoring_ascii_case(name, "Quorvel Print")}});
  }
  if (script.find("ConvertTo-Json -InputObject") != std::string::npos) {
    // A query that failed without a catch leaves its list empty, and the script goes on.
    print(stdout, encoded(objects.dump(), encoding));
    return 0;
  }
  if (objects.empty()) return 0;
  print(stdout, encoded(objects.size() == 1 ? objects[0].dump() : objects.dump(), encoding));
  return 0;
}

// The single-quoted elements of "@('a','b''c')": each doubled quote mark stands for one.
std::vector<std::string> argument_list(const std::string& command, std::size_t& list_end) {
  static const std::vector<std::string> marks = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  auto mark_at = [&](std::size_t i) -> std::string {
    for (const auto& mark : marks) {
      if (command.compare(i, mark.size(), mark) == 0) return mark;
    }
    return {};
  };
  std::vector<std::string> elements;
  list_end = command.size();
  constexpr std::string_view list_start = "-ArgumentList @(";
  std::size_t i = command.find(list_start);
  if (i == std::string::npos) return elements;
  i += list_start.size();
  while (i < command.size() && command[i] != ')') {
    std::string open = mark_at(i);
    if (open.empty()) {
      ++i;
      continue;
    }
    i += open.size();
    std::string element;
    for (;;) {
      if (i >= command.size()) return elements;
      std::string mark = mark_at(i);
      if (mark.empty()) {
        element += command[i++];
        continue;
      }
      std::string next = mark_at(i + mark.size());
      if (!next.empty()) {  // a doubled quote mark: one of them, kept
        element += mark;
        i += mark.size() + next.size();
        continue;
      }
      i += mark.size();
      break;
    }
    elements.push_back(element);
  }
  list_end = std::min(i + 1, command.size());
  return elements;
}

// The elements joined as Start-Process joins them, then split as the elevated PowerShell splits its
// command line.
std::vector<std::string> elevated_arguments(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& element : elements) joined += (joined.empty() ? "" : " ") + element;
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(wide("powershell.exe " + joined).c_str(), &count);
  std::vector<std::string> args;
  for (int i = 1; split != nullptr && i < count; ++i) args.push_back(utf8(split[i]));
  LocalFree(split);
  return args;
}

// The statements after the Start-Process, with $p null or holding the elevated exit code.
int finish_launcher(const std::string& tail, std::optional<int> elevated_exit) {
  std::size_t at = 0;
  while (at < tail.size()) {
    std::size_t end = tail.find(';', at);
    if (end == std::string::npos) end = tail.size();
    std::string statement = tail.substr(at, end - at);
    at = end + 1;
    statement.erase(0, statement.find_first_not_of(' '));
    statement.erase(statement.find_last_not_of(' ') + 1);
    if (statement.empty()) continue;
    int code = 0;
    char brace = 0;
    if (std::sscanf(statement.c_str(), "if (-not $p) { exit %d %c", &code, &brace) == 2 && brace == '}') {
      if (!elevated_exit) return code;
      continue;
    }
    if (statement == "exit $p.ExitCode") return elevated_exit.value_or(0);  // "exit $null" exits 0
    print(stderr, "stand-in: unknown statement: " + statement + "\n");
    return 3;
  }
  return 0;
}

// The set-up and removal scripts, step by step, on the state. 0 on success, 1 when a step fails.
int run_script(json& state, const std::string& script, const std::string& target) {
  const std::string port_name = "QuorvelPrint-9100";
  const std::string queue_name = "Quorvel Print";
  if (script.find("param([string]$TargetPrinter)") != std::string::npos) {
    // Nothing found fails the script: a plain name at Get-Printer, a pattern at Add-Printer with no driver;
    // several found fail at Add-Printer, which takes one driver name.
    std::vector<json*> found = find_target(state["printers"], script, target);
    if (found.size() != 1) return 1;
    std::string driver = found[0]->at("driver").get<std::string>();
    if (find_named(state["ports"], port_name) == nullptr) {
      state["ports"].push_back(json{{"name", port_name}, {"host", "127.0.0.1"}, {"number", 9100}, {"added", true}});
    }
    if (json* queue = find_named(state["printers"], queue_name)) {
      (*queue)["driver"] = driver;
      (*queue)["port"] = port_name;
    } else {
      state["printers"].push_back(json{{"name", queue_name}, {"driver", driver}, {"port", port_name}});
    }
    return 0;
  }
  if (script.find("Remove-Printer -Name $queueName") != std::string::npos) {
    auto remove_named = [](json& list, const std::string& name) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (equals_ignoring_ascii_case(it->at("name").get<std::string>(), name)) {
          list.erase(it);
          return;
        }
      }
    };
    remove_named(state["printers"], queue_name);
    remove_named(state["ports"], port_name);
    return 0;
  }
  return 1;
}

std::size_t dash_length(const std::string& arg) {
  if (arg.starts_with("-")) return 1;
  for (std::string_view dash : {"\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"}) {
    if (arg.starts_with(dash)) return dash.size();
  }
  return 0;
}

// The script's one parameter, TargetPrinter, bound from the arguments after the script's path; an empty
// text when none is given, no value when binding fails.
std::optional<std::string> bind_target(const std::vector<std::string>& args) {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::size_t dash = dash_length(arg)) {
      std::size_t colon = arg.find(':', dash);
      std::string name = arg.substr(dash, colon == std::string::npos ? std::string::npos : colon - dash);
      if (!equals_ignoring_ascii_case(name, "TargetPrinter") || value) {
        print(stderr, "A parameter cannot be found that matches parameter name '" + name + "'.\n");
        return std::nullopt;
      }
      if (colon != std::string::npos) {
        value = arg.substr(colon + 1);
      } else if (i + 1 < args.size() && dash_length(args[i + 1]) == 0) {
        value = args[++i];
      } else {
        print(stderr, "Missing an argument for parameter 'TargetPrinter'.\n");
        return std::nullopt;
      }
    } else if (!value) {
      value = arg;  // the first positional parameter
    } else {
      print(stderr, "A positional parameter cannot be found that accepts argument '" + arg + "'.\n");
      return std::nullopt;
    }
  }
  return value.value_or("");
}

// powershell -NoProfile -ExecutionPolicy Bypass -File <script> [-TargetPrinter <name>]: what the
// elevated PowerShell makes of its arguments.
int run_elevated(json& state, const std::vector<std::string>& args, json& call) {
  if (args.size() < 5 || args[0] != "-NoProfile" || args[1] != "-ExecutionPolicy" || args[2] != "Bypass" ||
      args[3] != "-File") {
    return 1;
  }
  std::wstring script_path = wide(args[4]);
  call["probe"] = probe_script(script_path);
  auto script = read_script(script_path);
  if (!script) return -196608;  // the -File argument does not exist, or cannot be read
  call["script"] = *script;
  auto bound = bind_target(std::vector<std::string>(args.begin() + 5, args.end()));
  if (!bound) return 1;
  call["TargetPrinter"] = *bound;
  return run_script(state, *script, *bound);
}

std::wstring environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = std::min(list.find(L';', at), list.size());
    if (end > at) parts.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The program that "Start-Process <program>" starts: a full path as given, a bare name through PATH
// and PATHEXT. Empty when nothing is found.
std::string resolve_program(const std::string& program) {
  if (program.find('\\') != std::string::npos) return program;
  std::wstring extensions = environment(L"PATHEXT");
  if (extensions.empty()) extensions = L".COM;.EXE;.BAT;.CMD";
  for (const auto& folder : split(environment(L"PATH"))) {
    for (const auto& extension : split(extensions)) {
      std::filesystem::path candidate = std::filesystem::path(folder) / (wide(program) + extension);
      if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return utf8(candidate.c_str());
    }
  }
  return {};
}

// The program named after "Start-Process": a bare word, or -FilePath and a single-quoted text.
std::string started_program(const std::string& command) {
  constexpr std::string_view start = "Start-Process ";
  std::size_t at = command.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  if (command.compare(at, 10, "-FilePath ") == 0) {
    at += 10;
    if (command[at] != '\'') return {};
    std::string path;
    for (++at; at < command.size(); ++at) {
      if (command[at] == '\'') {
        if (at + 1 < command.size() && command[at + 1] == '\'') {
          path += '\'';
          ++at;
          continue;
        }
        break;
      }
      path += command[at];
    }
    return path;
  }
  return command.substr(at, command.find(' ', at) - at);
}

// What the stand-in can see of how it was started: whether it has a console window, and what its start-up
// information asks of its window.
json console_seen() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  return json{{"window", GetConsoleWindow() != nullptr},
              {"startup_flags", startup.dwFlags},
              {"show_window", startup.wShowWindow}};
}

std::string own_path() {
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return utf8(path);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));

  // A process of its own that the stand-in leaves running: "-QuorvelHelper <milliseconds>".
  if (args.size() == 2 && args[0] == "-QuorvelHelper") {
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }

  wchar_t state_path[MAX_PATH * 4] = {};
  if (GetEnvironmentVariableW(L"QP_POWERSHELL_STATE", state_path, MAX_PATH * 4) == 0) {
    print(stderr, "QP_POWERSHELL_STATE is not set\n");
    return 2;
  }
  std::wstring calls_path = std::wstring(state_path) + L".calls";
  json state = json::parse(read_all(state_path));
  if (!state.contains("printers")) state["printers"] = json::array();
  if (!state.contains("ports")) state["ports"] = json::array();
  json call{{"argv", args}, {"program", own_path()}, {"console", console_seen()}};

  // A PowerShell that does not answer for "delay_ms", perhaps with a helper of its own that lives as long
  // (as a print query's RPC would); its id and the helper's go to "<state>.started" before it waits.
  if (DWORD delay = state.value("delay_ms", 0u); delay > 0) {
    json started{{"pid", GetCurrentProcessId()}};
    if (state.value("helper", false)) {
      std::wstring line = L"powershell.exe -QuorvelHelper " + std::to_wstring(delay);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (CreateProcessW(wide(own_path()).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &info)) {
        started["helper"] = info.dwProcessId;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
    }
    append_line(std::wstring(state_path) + L".started", started.dump());
    Sleep(delay);
  }

  int status = 2;
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command") {
    status = list_printers(state, args[3]);
  } else if (args.size() == 3 && args[0] == "-NoProfile" && args[1] == "-Command" &&
             args[2].starts_with("$p = Start-Process ") &&
             args[2].find(" -Verb RunAs -Wait -PassThru -ArgumentList @(") != std::string::npos) {
    std::size_t list_end = 0;
    std::vector<std::string> elevated = elevated_arguments(argument_list(args[2], list_end));
    call["elevated"] = elevated;
    std::string program = resolve_program(started_program(args[2]));
    call["elevated_program"] = program;
    auto lower = [](std::string text) {
      std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      return text;
    };
    std::optional<int> elevated_exit;
    if (program.empty()) {
      print(stderr, "Start-Process : This command cannot be run because the file cannot be found.\n");
    } else if (lower(program) != lower(own_path())) {
      elevated_exit = 0;  // another program ran as administrator instead
    } else if (state.value("elevation", "allow") == "refuse") {
      print(stderr,
            "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.\n");
    } else {
      elevated_exit = run_elevated(state, elevated, call);
    }
    status = finish_launcher(args[2].substr(list_end), elevated_exit);
    write_all(state_path, state.dump(2));
  }
  call["exit"] = status;
  append_line(calls_path, call.dump());
  return status;
}

// A stand-in for powershell.exe in the printer tests. It keeps the system's printers and ports in a JSON
// state file (QP_POWERSHELL_STATE) and does what PowerShell does with the program's three kinds of
// command: the listing (compact JSON of the printers), the elevated launcher (runs the set-up or removal
// script it is given against the state, or is refused) and nothing else. Every call's arguments go to
// "<state>.calls", one JSON line each, with the script file's bytes for a launcher.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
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

// Get-Printer | ConvertTo-Json -Compress: nothing for no printer, one object for one, else an array.
int list_printers(json& state) {
  if (state.contains("listing")) {  // a prepared answer, for the decoding cases
    const json& answer = state["listing"];
    print(stdout, answer.value("stdout", ""));
    print(stderr, answer.value("stderr", ""));
    return answer.value("exit", 0);
  }
  json objects = json::array();
  for (auto& printer : state["printers"]) {
    json address = nullptr;
    if (json* port = find_named(state["ports"], printer.at("port").get<std::string>())) {
      std::string host = port->value("host", "");
      int number = port->value("number", 0);
      if (!host.empty()) address = host + ":" + std::to_string(number == 0 ? 9100 : number);
    }
    json object = json::object();
    std::string name = printer.at("name").get<std::string>();
    objects.push_back(json{{"name", name},
                           {"driver", printer.at("driver")},
                           {"port", printer.at("port")},
                           {"address", address},
                           {"isVirtual", equals_ignoring_ascii_case(name, "Quorvel Print")}});
  }
  if (objects.empty()) return 0;
  print(stdout, objects.size() == 1 ? objects[0].dump() : objects.dump());
  return 0;
}

// The single-quoted elements of "@('a','b''c')": each doubled quote mark stands for one.
std::vector<std::string> argument_list(const std::string& command) {
  static const std::vector<std::string> marks = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  auto mark_at = [&](std::size_t i) -> std::string {
    for (const auto& mark : marks) {
      if (command.compare(i, mark.size(), mark) == 0) return mark;
    }
    return {};
  };
  std::vector<std::string> elements;
  std::size_t i = command.find("@(");
  if (i == std::string::npos) return elements;
  i += 2;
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
  return elements;
}

// The set-up and removal scripts, step by step, on the state. 0 on success, 1 when a step fails.
int run_script(json& state, const std::string& script, const std::string& target) {
  const std::string port_name = "QuorvelPrint-9100";
  const std::string queue_name = "Quorvel Print";
  if (script.find("param([string]$TargetPrinter)") != std::string::npos) {
    json* physical = find_named(state["printers"], target);
    if (physical == nullptr) return 1;  // Get-Printer -ErrorAction Stop
    std::string driver = physical->at("driver").get<std::string>();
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));

  wchar_t state_path[MAX_PATH * 4] = {};
  if (GetEnvironmentVariableW(L"QP_POWERSHELL_STATE", state_path, MAX_PATH * 4) == 0) {
    print(stderr, "QP_POWERSHELL_STATE is not set\n");
    return 2;
  }
  std::wstring calls_path = std::wstring(state_path) + L".calls";
  json state = json::parse(read_all(state_path));
  if (!state.contains("printers")) state["printers"] = json::array();
  if (!state.contains("ports")) state["ports"] = json::array();
  json call{{"argv", args}};

  int status = 2;
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command") {
    status = list_printers(state);
  } else if (args.size() == 3 && args[0] == "-NoProfile" && args[1] == "-Command" &&
             args[2].starts_with("$p = Start-Process powershell -Verb RunAs -Wait -PassThru -ArgumentList @(")) {
    std::vector<std::string> elevated = argument_list(args[2]);
    call["elevated"] = elevated;
    std::string script_path;
    std::string target;
    for (std::size_t i = 0; i + 1 < elevated.size(); ++i) {
      if (elevated[i] == "-File") script_path = elevated[i + 1];
      if (elevated[i] == "-TargetPrinter") target = elevated[i + 1];
    }
    std::string script = read_all(wide(script_path));
    call["script"] = script;
    if (state.value("elevation", "allow") == "refuse") {
      status = 1223;  // the elevation prompt was declined
    } else {
      status = run_script(state, script, target);
    }
    write_all(state_path, state.dump(2));
  }
  call["exit"] = status;
  append_line(calls_path, call.dump());
  return status;
}

// The dynamic symbol table of the shipped server library: exactly the
// request handler class, the three operations of the engine service factory
// and the server tensor utility, and nothing else. Anything more would be
// interface that engines and hosts could start to depend on.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Demangled names of the defined dynamic symbols, without version suffixes;
// the version node itself is reported as "<version node>".
std::vector<std::string> DefinedDynamicSymbols() {
  const std::string command = std::string(KREL_NM) + " -D --defined-only -C '" + KREL_SERVER_LIBRARY + "' 2>&1";
  std::vector<std::string> symbols;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <type> <name>"
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) {
      symbols.push_back("<unparsed> " + text);
      continue;
    }
    const char type = text[first + 1];
    std::string name = text.substr(second + 1);
    const size_t at = name.find('@');
    if (at != std::string::npos) name.erase(at);
    if (type == 'A' && name == "KREL_ENGINE_SERVER_1") name = "<version node>";
    symbols.push_back(name);
  }
  const int status = pclose(pipe);
  if (status != 0) symbols.push_back("<nm failed>");
  return symbols;
}

// What the library may export: each entry matches a symbol's name up to its
// parameter list.
const std::set<std::string> kAllowed = {
    "krel::EngineRpcHandler::~EngineRpcHandler",
    "krel::EngineRpcHandler::Execute",
    "krel::EngineRpcHandler::OnClientDie",
    "krel::EngineRpcHandler::GetModuleID",
    "krel::EngineRpcHandler::SetListener",
    "krel::EngineRpcHandler::DestroyFd",
    "vtable for krel::EngineRpcHandler",
    "typeinfo for krel::EngineRpcHandler",
    "typeinfo name for krel::EngineRpcHandler",
    "krel::EngineServiceFactory::GetInstance",
    "krel::EngineServiceFactory::RegisterCreator",
    "krel::EngineServiceFactory::CreateService",
    "GetTensorUtilForServer",
    "<version node>",
};

std::string NameWithoutParameters(const std::string& symbol) {
  const size_t open = symbol.find('(');
  return open == std::string::npos ? symbol : symbol.substr(0, open);
}

TEST(ExportsTest, ExactlyTheInterfaceOfTheLibrary) {
  const std::vector<std::string> symbols = DefinedDynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "no output from nm for " << KREL_SERVER_LIBRARY;
  std::set<std::string> found;
  for (const std::string& symbol : symbols) {
    const std::string name = NameWithoutParameters(symbol);
    EXPECT_EQ(kAllowed.count(name), 1u) << "exported but not part of the interface: " << symbol;
    found.insert(name);
  }
  for (const std::string& name : kAllowed) {
    if (name == "<version node>") continue;
    EXPECT_EQ(found.count(name), 1u) << "not exported: " << name;
  }
}

TEST(ExportsTest, TheHandlerOperationsHaveTheirSignatures) {
  const std::vector<std::string> symbols = DefinedDynamicSymbols();
  const std::set<std::string> all(symbols.begin(), symbols.end());
  const std::string handles = "std::vector<krel::rpc::RpcHandle, std::allocator<krel::rpc::RpcHandle> >";
  for (const std::string& expected : {
           "krel::EngineRpcHandler::Execute(int, int, " + handles + " const&, " + handles + "&)",
           std::string("krel::EngineRpcHandler::OnClientDie(int)"),
           std::string("krel::EngineRpcHandler::GetModuleID() const"),
           "krel::EngineRpcHandler::SetListener(int, " + handles + " const&, std::shared_ptr<krel::rpc::IRPCListener>)",
           "krel::EngineRpcHandler::DestroyFd(" + handles + "&)",
           std::string("GetTensorUtilForServer"),
       }) {
    EXPECT_EQ(all.count(expected), 1u) << expected;
  }
}

}  // namespace

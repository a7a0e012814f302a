// Peak memory of reading a configuration reply: each document shape is built,
// parsed and turned into a record in a child process of its own, the way
// ParseConfig does it, and the child's peak resident set is reported. The
// shapes are the largest replies the launcher accepts and some it refuses.
// Usage: mervo-config-rss (no arguments); build it in a Release build.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "codec/xml/xml.h"
#include "server/config_document.h"

namespace {

using namespace mervo;

// The configuration reply cap of the update client.
constexpr std::size_t kReplyCap = 8 << 20;

std::string Head() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n  <status>0</status>\n"
         "  <appmain>\n    <version>1.6.7</version>\n    <date>05/12/2026</date>\n"
         "    <size>1048576</size>\n    <hash>9f86d081884c7d65</hash>\n  </appmain>\n";
}

// count modules, indented as the server writes them; each value padded so
// the whole document comes near the reply cap.
std::string Modules(int count, std::size_t pad) {
  std::string doc = Head();
  const std::string filler(pad, 'x');
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    doc += "  <appmodule>\n    <id>MOD" + n + "</id>\n    <name>Modul " + n + filler +
           "</name>\n    <version>2." + n + "</version>\n    <date>01/02/2026</date>\n" +
           "    <size>2048</size>\n    <hash>a94a8fe5ccb19ba61c4c0873d391e987982fbbd3" + n +
           "</hash>\n  </appmodule>\n";
  }
  return doc + "</response>\n";
}

// Empty elements the reader keeps as nodes and the launcher ignores.
std::string EmptyElements(std::size_t count) {
  std::string doc = Head();
  for (std::size_t i = 0; i < count && doc.size() + 16 < kReplyCap; ++i) doc += "<a/>";
  return doc + "</response>\n";
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Measure(const char* name, const std::function<std::string()>& make) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const long before = PeakKiB();
    std::string body = make();
    std::string verdict;
    {
      const IXMLDocumentPtr document = NewXMLDocument();
      const bool parsed = document->ParseStream(std::string_view(body));
      try {
        const auto record = ReadConfigDocument(*document);
        verdict =
            record ? "accepted, " + std::to_string(record->Modules.size()) + " modules" : "refused";
      } catch (const std::exception& error) {
        verdict = std::string("refused (") + error.what() + ")";
      }
      if (!parsed) verdict += "; parse error: " + document->ParseError().Reason();
    }
    std::printf("%-34s %8.2f MiB reply  peak RSS %7.1f MiB (%.1f MiB at start)  %s\n", name,
                static_cast<double>(body.size()) / (1 << 20), static_cast<double>(PeakKiB()) / 1024,
                static_cast<double>(before) / 1024, verdict.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  Measure("most modules, padded to the cap", [] {
    const int count = kMaxModuleRecords;
    const std::size_t plain = Modules(count, 0).size();
    return Modules(count, plain < kReplyCap ? (kReplyCap - plain) / count - 1 : 0);
  });
  Measure("one module beyond the bound", [] { return Modules(kMaxModuleRecords + 1, 0); });
  Measure("modules up to the cap", [] {
    const std::size_t each = Modules(2, 0).size() - Modules(1, 0).size();
    int count = static_cast<int>(kReplyCap / each);
    std::string doc = Modules(count, 0);
    while (doc.size() > kReplyCap) doc = Modules(count -= 1000, 0);
    return doc;
  });
  Measure("most nodes (empty elements)", [] { return EmptyElements(kXMLMaxNodes - 100); });
  Measure("empty elements up to the cap", [] { return EmptyElements(kReplyCap); });
  return 0;
}

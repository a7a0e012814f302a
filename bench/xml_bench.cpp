// Parsing speed of the XML reader on a configuration reply of 1 MiB (many
// "appmodule" elements, indented as the server writes them), alone and with
// the selections the launcher makes. Set MERVO_XML_BENCH_DUMP=path to write
// the document out, e.g. to time another tool on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "codec/xml/xml.h"

namespace {

// Appends numbered appmodule elements until the text reaches minimumSize. The size is checked only
// before each module and the closing tag is added afterwards, so the result ends a little past
// minimumSize.
std::string ConfigDocument(std::size_t minimumSize) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n  <status>0</status>\n"
      "  <appmain>\n    <version>1.6.7</version>\n    <date>05/12/2026</date>\n"
      "    <size>1048576</size>\n    <hash>9f86d081884c7d65</hash>\n  </appmain>\n";
  // i gives each module its own id, name, version, size and hash, so no two modules are
  // byte-identical.
  for (int i = 0; doc.size() < minimumSize; ++i) {
    std::string n = std::to_string(i);
    doc += "  <appmodule>\n    <id>MOD" + n + "</id>\n    <name>Modul Pembayaran " + n +
           " &amp; Tagihan</name>\n    <version>2." + n + "</version>\n" +
           "    <date>01/02/2026</date>\n    <size>" + std::to_string(2048 + i) + "</size>\n" +
           "    <hash>a94a8fe5ccb19ba61c4c0873d391e987982fbbd3" + n + "</hash>\n  </appmodule>\n";
  }
  doc += "</response>\n";
  // Runs only once per process, because Document builds the text a single time.
  if (const char* path = std::getenv("MERVO_XML_BENCH_DUMP")) std::ofstream(path) << doc;
  return doc;
}

const std::string& Document() {
  // A function-local static is built on first use, which keeps the build and the optional dump out
  // of the timed loops.
  static const std::string doc = ConfigDocument(1 << 20);
  return doc;
}

void BM_XmlParseConfig(benchmark::State& state) {
  const std::string& doc = Document();
  // The same document object is reused, so each iteration parses into an object that already holds
  // the previous parse.
  mervo::IXMLDocumentPtr xml = mervo::NewXMLDocument();
  for (auto _ : state) {
    if (!xml->ParseStream(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(xml->RootElement());
  }
  // Throughput is reported as the document size times the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParseConfig)->Unit(benchmark::kMillisecond);

void BM_XmlParseAndSelectConfig(benchmark::State& state) {
  const std::string& doc = Document();
  mervo::IXMLDocumentPtr xml = mervo::NewXMLDocument();
  for (auto _ : state) {
    if (!xml->ParseStream(doc)) state.SkipWithError("parse failed");
    // Each appmodule's six children are looked up by name and converted with Utf16ToUtf8. Summing
    // their sizes into total, which goes to DoNotOptimize, keeps that work from being dropped.
    mervo::IXMLNodeListPtr modules = xml->RootElement()->SelectAll("appmodule");
    std::size_t total = 0;
    for (int i = 0; i < modules->NodeCount(); ++i) {
      mervo::IXMLNodePtr module = modules->NodeAt(i);
      for (const char* name : {"id", "name", "version", "date", "size", "hash"}) {
        total += mervo::Utf16ToUtf8(module->SelectFirst(name)->NodeText()).size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParseAndSelectConfig)->Unit(benchmark::kMillisecond);

}  // namespace

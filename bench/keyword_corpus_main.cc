// Writes the keyword benchmarks' messages, keywords, exclusion words and
// patterns as JSON, for their Python peer (keyword_peer.py).
#include <iostream>
#include <nlohmann/json.hpp>

#include "keyword_corpus.h"

int main() {
  nlohmann::json corpus;
  corpus["messages"] = zf::bench::chat_messages(64, 1200);
  corpus["keywords"] = zf::bench::keyword_list(1000);  // the first N of them for N keywords
  corpus["exclusions"] = zf::bench::exclusion_list(100);
  corpus["patterns"] = zf::bench::pattern_list();
  std::cout << corpus.dump() << "\n";
}

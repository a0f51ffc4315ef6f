// The messages and keywords the keyword benchmarks share with their Python
// peer (keyword_peer.py, fed by zelor-keyword-corpus): chat-like Portuguese
// messages of about 1,200 bytes, and keywords and exclusion words of which
// none occurs in them as a whole word, though prefixes and longer forms do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zf::bench {

inline const std::vector<std::string>& chat_words() {
  static const std::vector<std::string> words = {
      "olá",     "pessoal", "alguém",  "sabe",    "se",        "o",        "aplicativo", "está", "funcionando",
      "hoje?",   "não",     "consegui", "fazer",  "pagamento", "ação",     "coração",    "😀",   "🚀",
      "👍",      "amanhã",  "reunião", "às",      "três",      "horas",    "você",       "também", "informação",
      "preço",   "é",       "mês",     "então",   "vamos",     "ver",      "depois",     "grupo", "mensagem",
      "obrigado!", "valeu,", "pixel",  "erros",   "saques",    "boletos",  "cartões",    "R$",   "150,00",
      "entrega", "Brasil",  "São",     "Paulo",   "\n",        "rápido",   "ótimo",      "💰",   "#oferta"};
  return words;
}

// `count` messages of at least `bytes` bytes each.
inline std::vector<std::string> chat_messages(std::size_t count, std::size_t bytes, unsigned seed = 42) {
  const std::vector<std::string>& words = chat_words();
  std::mt19937 random(seed);
  std::vector<std::string> messages;
  for (std::size_t m = 0; m < count; ++m) {
    std::string text;
    while (text.size() < bytes) {
      text += words[random() % words.size()];
      text += ' ';
    }
    messages.push_back(std::move(text));
  }
  return messages;
}

// A user's first ten keywords, then made-up Portuguese-looking words, none
// of them a word of the messages; `seed` gives another list (exclusions).
inline std::vector<std::string> keyword_list(std::size_t count, unsigned seed = 7) {
  static const std::vector<std::string> syllables = {
      "ba", "be", "bo", "ca", "ção", "ce", "cu", "da", "de", "di", "fa", "fe", "ga", "gue", "lá", "le", "lhe",
      "lo", "ma", "mão", "me", "mi", "na", "nhe", "no", "pa", "pe", "pi", "que", "ra", "rê", "ri", "ro", "sa",
      "sé", "so", "ta", "te", "ti", "tu", "va", "ve", "vi", "xa", "zu", "ções", "ões", "ás"};
  std::vector<std::string> keywords;
  if (seed == 7) keywords = {"pix", "saque", "erro", "golpe", "reembolso", "boleto", "fraude", "cartão", "estorno", "promoção"};
  std::set<std::string> taken(keywords.begin(), keywords.end());
  for (const std::string& word : chat_words()) taken.insert(word);
  std::mt19937 random(seed);
  while (keywords.size() < count) {
    std::string word;
    for (std::size_t n = 2 + random() % 3; n > 0; --n) word += syllables[random() % syllables.size()];
    if (taken.insert(word).second) keywords.push_back(word);
  }
  keywords.resize(count);
  return keywords;
}

inline std::vector<std::string> exclusion_list(std::size_t count) { return keyword_list(count, 11); }

// Patterns a user might write, none matching the messages.
inline std::vector<std::string> pattern_list() {
  return {"/iphone ?1[45]( pro)?/", "/r\\$ ?\\d{4,}/", "/\\bcupom:? ?[a-z0-9]{6,}/", "/ps[45] (slim|pro)/",
          "/\\d{2}% off/",          "/frete (grátis|gratis)/", "/black ?friday/", "/liquida(ção|cao)/",
          "/notebook i[579]/",      "/(tv|televisão) \\d{2,} pol/"};
}

}  // namespace zf::bench

#include "Pronouncer.h"

#include <flite/flite.h>

#include <array>
#include <mutex>

extern "C" cst_lexicon* cmu_lex_init(void);

namespace lectaro::svc {

namespace {

// The phones of the US English acoustic model (besides silence).
constexpr std::array<std::string_view, 39> kPhones{
    "AA", "AE", "AH", "AO", "AW", "AY", "B", "CH", "D", "DH", "EH", "ER", "EY", "F",  "G", "HH", "IH", "IY", "JH", "K",
    "L",  "M",  "N",  "NG", "OW", "OY", "P", "R",  "S", "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};

constexpr std::size_t kMaxWordLength = 32;

// flite's phone ("ah0", "ax", "pau") as the model's phone; "" for silence, absent when unknown.
std::optional<std::string> modelPhone(std::string_view flite) {
    std::string phone;
    for (const char c : flite) {
        if (c >= 'a' && c <= 'z')
            phone.push_back(static_cast<char>(c - 'a' + 'A'));
        else if (c < '0' || c > '9')
            return std::nullopt;
    }
    if (phone == "PAU")
        return std::string();
    if (phone == "AX")
        phone = "AH"; // the reduced vowel is written as unstressed AH in the model's dictionary
    for (const std::string_view known : kPhones) {
        if (phone == known)
            return phone;
    }
    return std::nullopt;
}

std::mutex g_lexiconMutex;

} // namespace

std::optional<std::string> Pronouncer::phones(std::string_view word) {
    if (word.empty() || word.size() > kMaxWordLength)
        return std::nullopt;
    const std::string text(word);
    cst_val* list = nullptr;
    {
        // flite's lexicon is one shared object; its look-up is not documented as thread-safe.
        std::lock_guard lock(g_lexiconMutex);
        static cst_lexicon* const lexicon = cmu_lex_init();
        if (!lexicon)
            return std::nullopt;
        list = lex_lookup(lexicon, text.c_str(), nullptr, nullptr);
    }
    std::string phones;
    bool ok = list != nullptr;
    for (const cst_val* item = list; ok && item; item = val_cdr(item)) {
        const char* name = val_string(val_car(item));
        const std::optional<std::string> phone = name ? modelPhone(name) : std::nullopt;
        if (!phone) {
            ok = false;
        } else if (!phone->empty()) {
            if (!phones.empty())
                phones.push_back(' ');
            phones += *phone;
        }
    }
    if (list)
        delete_val(list);
    if (!ok || phones.empty())
        return std::nullopt;
    return phones;
}

} // namespace lectaro::svc

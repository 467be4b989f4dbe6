#include "SphinxRecognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace lectaro::svc {

SphinxRecognizer::SphinxRecognizer(std::string modelDir) : m_modelDir(std::move(modelDir)) {}

SphinxRecognizer::~SphinxRecognizer() {
    if (m_decoder)
        ps_free(m_decoder);
    if (m_config)
        cmd_ln_free_r(m_config);
}

bool SphinxRecognizer::supports(std::string_view language) {
    if (language.empty())
        return true;
    const std::string_view primary = language.substr(0, language.find_first_of("-_"));
    return primary.size() == 2 && std::tolower(static_cast<unsigned char>(primary[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(primary[1])) == 'n';
}

bool SphinxRecognizer::preload(std::string* error) {
    std::lock_guard lock(m_mutex);
    return loadLocked(error);
}

bool SphinxRecognizer::loadLocked(std::string* error) {
    if (m_decoder)
        return true;
    if (!m_loadError.empty()) {
        if (error)
            *error = m_loadError;
        return false;
    }
    namespace fs = std::filesystem;
    const fs::path dir(m_modelDir);
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    std::error_code ec;
    if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec)) {
        m_loadError = "The English speech model is not installed (expected it in " + m_modelDir + ")";
    } else {
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                               "-logfn", "/dev/null", nullptr);
        m_decoder = m_config ? ps_init(m_config) : nullptr;
        if (!m_decoder)
            m_loadError = "The English speech model in " + m_modelDir + " could not be loaded";
    }
    if (!m_decoder && error)
        *error = m_loadError;
    return m_decoder != nullptr;
}

SphinxRecognizer::Result SphinxRecognizer::recognize(const char* pcm, std::size_t sampleCount) {
    Result result;
    std::lock_guard lock(m_mutex);
    if (!loadLocked(&result.error))
        return result;

    if (ps_start_utt(m_decoder) < 0) {
        result.error = "The speech decoder could not start";
        return result;
    }
    constexpr std::size_t kBlock = 4096;
    std::vector<int16> block(kBlock);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm);
    for (std::size_t done = 0; done < sampleCount;) {
        const std::size_t n = std::min(kBlock, sampleCount - done);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 2 * (done + i);
            block[i] = static_cast<int16>(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
        }
        if (ps_process_raw(m_decoder, block.data(), n, FALSE, FALSE) < 0) {
            ps_end_utt(m_decoder);
            result.error = "The speech decoder failed";
            return result;
        }
        done += n;
    }
    ps_end_utt(m_decoder);
    int32 score = 0;
    const char* hyp = ps_get_hyp(m_decoder, &score);
    result.ok = true;
    result.text = hyp ? hyp : "";
    return result;
}

} // namespace lectaro::svc

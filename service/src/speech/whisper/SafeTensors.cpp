#include "SafeTensors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lectaro::whisper {

namespace {

// Far above any real header (whisper-large's is under 200 KiB), far below a lie that would make us
// parse gigabytes.
constexpr uint64_t kMaxHeaderBytes = 64ull << 20;

size_t dtypeBytes(DType t) {
    return t == DType::F32 ? 4 : 2;
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: normalise
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

int64_t TensorInfo::elements() const {
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

SafeTensorsFile::SafeTensorsFile(const std::string& path) : path_(path) {
    const auto fail = [&](const std::string& what) { throw ModelError(path_ + ": " + what); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        fail(std::string("cannot read its size: ") + std::strerror(errno));
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ < 8) {
        ::close(fd);
        fail("not a safetensors file (shorter than its 8-byte header length)");
    }
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        fail(std::string("cannot map: ") + std::strerror(errno));
    }
    try {
        const auto* bytes = static_cast<const unsigned char*>(map_);
        uint64_t headerLen = 0;
        for (int i = 7; i >= 0; --i)
            headerLen = (headerLen << 8) | bytes[i];
        if (headerLen == 0 || headerLen > kMaxHeaderBytes || headerLen > size_ - 8)
            fail("the header length (" + std::to_string(headerLen) + " bytes) does not fit the file of " +
                 std::to_string(size_) + " bytes");
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(
            QByteArray::fromRawData(reinterpret_cast<const char*>(bytes + 8), static_cast<qsizetype>(headerLen)), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            fail("the header is not a JSON object (" + err.errorString().toStdString() + ")");
        const unsigned char* dataStart = bytes + 8 + headerLen;
        const uint64_t dataSize = size_ - 8 - headerLen;
        const QJsonObject root = doc.object();
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (auto it = root.begin(); it != root.end(); ++it) {
            const std::string name = it.key().toStdString();
            if (name == "__metadata__")
                continue;
            if (!it.value().isObject())
                fail("tensor \"" + name + "\" is not described by an object");
            const QJsonObject t = it.value().toObject();
            const QString dt = t.value(QStringLiteral("dtype")).toString();
            TensorInfo info;
            if (dt == QStringLiteral("F32"))
                info.dtype = DType::F32;
            else if (dt == QStringLiteral("F16"))
                info.dtype = DType::F16;
            else if (dt == QStringLiteral("BF16"))
                info.dtype = DType::BF16;
            else
                fail("tensor \"" + name + "\" has the unsupported dtype \"" + dt.toStdString() + "\"");
            const auto asIndex = [&](const QJsonValue& v, const char* what) -> uint64_t {
                const double d = v.toDouble(-1);
                if (!v.isDouble() || d < 0 || d != std::floor(d) || d > 9.0e15)
                    fail("tensor \"" + name + "\" has an invalid " + what);
                return static_cast<uint64_t>(d);
            };
            const QJsonArray shape = t.value(QStringLiteral("shape")).toArray();
            uint64_t count = 1;
            for (const QJsonValue& v : shape) {
                const uint64_t d = asIndex(v, "shape");
                info.shape.push_back(static_cast<int64_t>(d));
                if (d != 0 && count > (uint64_t{1} << 40) / d)
                    fail("tensor \"" + name + "\" has an impossibly large shape");
                count *= d;
            }
            const QJsonArray offsets = t.value(QStringLiteral("data_offsets")).toArray();
            if (offsets.size() != 2)
                fail("tensor \"" + name + "\" lacks its two data offsets");
            const uint64_t begin = asIndex(offsets[0], "data offset");
            const uint64_t end = asIndex(offsets[1], "data offset");
            if (begin > end || end > dataSize)
                fail("tensor \"" + name + "\" lies outside the file (bytes " + std::to_string(begin) + ".." +
                     std::to_string(end) + " of a data area of " + std::to_string(dataSize) + ")");
            if (end - begin != count * dtypeBytes(info.dtype))
                fail("tensor \"" + name + "\" of shape " + shapeText(info.shape) + " should take " +
                     std::to_string(count * dtypeBytes(info.dtype)) + " bytes, but its offsets give " +
                     std::to_string(end - begin));
            info.data = dataStart + begin;
            info.bytes = end - begin;
            if (info.bytes)
                spans.emplace_back(begin, end);
            tensors_.emplace(name, std::move(info));
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first < spans[i - 1].second)
                fail("two tensors overlap in the data area");
    } catch (...) {
        ::munmap(map_, size_);
        map_ = nullptr;
        throw;
    }
}

SafeTensorsFile::~SafeTensorsFile() {
    if (map_)
        ::munmap(map_, size_);
}

const TensorInfo& SafeTensorsFile::tensor(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end())
        throw ModelError(path_ + ": the tensor \"" + name + "\" is missing");
    return it->second;
}

void SafeTensorsFile::release(const std::string& name) const {
    const TensorInfo& t = tensor(name);
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(t.data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(t.data) + t.bytes) / page * page;
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::vector<float> SafeTensorsFile::floats(const std::string& name, const std::vector<int64_t>& expectedShape) const {
    const TensorInfo& t = tensor(name);
    if (t.shape != expectedShape)
        throw ModelError(path_ + ": the tensor \"" + name + "\" has the shape " + shapeText(t.shape) +
                         ", the configuration calls for " + shapeText(expectedShape));
    const size_t n = static_cast<size_t>(t.elements());
    std::vector<float> out(n);
    if (t.dtype == DType::F32) {
        std::memcpy(out.data(), t.data, n * 4);
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, t.data + 2 * i, 2);
            if (t.dtype == DType::F16) {
                out[i] = halfToFloat(h);
            } else {
                const uint32_t bits = uint32_t{h} << 16;
                std::memcpy(&out[i], &bits, 4);
            }
        }
    }
    return out;
}

} // namespace lectaro::whisper

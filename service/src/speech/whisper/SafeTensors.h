#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace lectaro::whisper {

// A model file that cannot be used: the message names the file and what is wrong with it.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DType { F32, F16, BF16 };

struct TensorInfo {
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const unsigned char* data = nullptr; // inside the mapping
    size_t bytes = 0;
    int64_t elements() const;
};

// A .safetensors file mapped read-only. The header is checked against the file before any tensor is
// touched: offsets inside the data area, sizes matching dtype × shape, no overlaps.
class SafeTensorsFile {
public:
    explicit SafeTensorsFile(const std::string& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::string& path() const { return path_; }
    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    // Throws ModelError naming the file when the tensor is missing.
    const TensorInfo& tensor(const std::string& name) const;
    // The tensor as floats (F16/BF16 widened), after checking its shape.
    std::vector<float> floats(const std::string& name, const std::vector<int64_t>& expectedShape) const;
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    // Gives the tensor's pages back to the system once a converted copy of it is all that is used;
    // the mapping stays valid (a later read would fetch them from the file again).
    void release(const std::string& name) const;

private:
    std::string path_;
    void* map_ = nullptr;
    size_t size_ = 0;
    std::map<std::string, TensorInfo> tensors_;
};

std::string shapeText(const std::vector<int64_t>& shape);

} // namespace lectaro::whisper

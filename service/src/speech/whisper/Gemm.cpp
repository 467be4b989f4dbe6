#include "Gemm.h"
#include "Precision.h"

#ifdef LECTARO_WHISPER_OPENBLAS
#include <cblas.h>
#include <stdexcept>
#else
#include <oneapi/dnnl/dnnl.hpp>

#include <immintrin.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#endif

#include <omp.h>

namespace lectaro::whisper {

void gemm(bool transA, bool transB, int M, int N, int K, const float* A, int lda, const float* B, int ldb, float* C,
          int ldc, float beta) {
#ifdef LECTARO_WHISPER_OPENBLAS
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, 1.0f, A,
                lda, B, ldb, beta, C, ldc);
#else
    // A decoder step's products are too small to share out: waking the whole team for each costs
    // more than it saves, and far more when other programs hold some of the cores.
    constexpr long kSmallProduct = 1l << 22;
    if (static_cast<long>(M) * N * K < kSmallProduct) {
        const int threads = omp_get_max_threads();
        omp_set_num_threads(1);
        dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, A, lda, B, ldb, beta, C, ldc);
        omp_set_num_threads(threads);
        return;
    }
    dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, A, lda, B, ldb, beta, C, ldc);
#endif
}

const char* gemmBackend() {
#ifdef LECTARO_WHISPER_OPENBLAS
    return "OpenBLAS";
#else
    return "oneDNN";
#endif
}

#ifdef LECTARO_WHISPER_OPENBLAS

bool bf16Native() {
    return false;
}

void gemmBf16(int, int, int, const float*, const uint16_t*, float*, float) {
    throw std::logic_error("bfloat16 products need oneDNN");
}

#else

bool bf16Native() {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bf16) == bf16;
}

namespace {

// One matmul primitive per shape, made once and shared: primitives may run on many threads at once
// as long as each brings its own scratch memory.
class Bf16Products {
public:
    static Bf16Products& instance() {
        static Bf16Products products;
        return products;
    }

    void run(int M, int N, int K, const float* A, const uint16_t* W, float* C, bool accumulate) {
        const std::shared_ptr<const Product> p = product(M, N, K, accumulate);
        thread_local std::vector<uint16_t> a;
        thread_local std::vector<unsigned char> scratch;
        a.resize(static_cast<size_t>(M) * K);
        // The buffer is this thread's own: the team writes through its address.
        uint16_t* rounded = a.data();
        const long n = static_cast<long>(a.size());
#pragma omp parallel for if (n > 65536) schedule(static)
        for (long i = 0; i < n; ++i)
            rounded[i] = toBf16(A[i]);
        scratch.resize(p->scratchBytes);
        using dnnl::memory;
        memory src(p->pd.src_desc(), engine_, a.data());
        memory wei(p->pd.weights_desc(), engine_, const_cast<uint16_t*>(W));
        memory dst(p->pd.dst_desc(), engine_, C);
        memory pad(p->pd.scratchpad_desc(), engine_, scratch.data());
        thread_local dnnl::stream stream(engine_);
        p->mm.execute(stream,
                      {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}, {DNNL_ARG_SCRATCHPAD, pad}});
        stream.wait();
    }

private:
    struct Product {
        dnnl::matmul::primitive_desc pd;
        dnnl::matmul mm;
        size_t scratchBytes = 0;
    };

    Bf16Products() : engine_(dnnl::engine::kind::cpu, 0) {}

    std::shared_ptr<const Product> product(int M, int N, int K, bool accumulate) {
        const auto key = std::make_tuple(M, N, K, accumulate);
        std::lock_guard lock(mutex_);
        auto it = products_.find(key);
        if (it != products_.end())
            return it->second;
        // Short clips make encoder products of every length: keep the shapes of the latest ones.
        if (products_.size() >= kMaxShapes)
            products_.clear();
        using dnnl::memory;
        const memory::desc a({M, K}, memory::data_type::bf16, memory::format_tag::ab);
        // W is [N×K] row-major: the [K×N] operand with its columns contiguous.
        const memory::desc w({K, N}, memory::data_type::bf16, memory::format_tag::ba);
        const memory::desc c({M, N}, memory::data_type::f32, memory::format_tag::ab);
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (accumulate) {
            dnnl::post_ops ops;
            ops.append_sum(1.0f);
            attr.set_post_ops(ops);
        }
        auto p = std::make_shared<Product>();
        p->pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, w, c), attr, engine_);
        p->mm = dnnl::matmul(p->pd);
        p->scratchBytes = p->pd.scratchpad_desc().get_size();
        products_.emplace(key, p);
        return p;
    }

    static constexpr size_t kMaxShapes = 256;
    dnnl::engine engine_;
    std::mutex mutex_;
    std::map<std::tuple<int, int, int, bool>, std::shared_ptr<const Product>> products_;
};

// A decoder step's products have a row per beam: they only stream the weights past a few rows, so
// what counts is reading each weight once, at full memory speed.
constexpr int kFewRows = 8;

#if defined(__x86_64__) && defined(__GNUC__)
#define LECTARO_FEW_ROWS_KERNEL 1
// The sum of a vector's lanes as a tree of independent additions (the header's own reductions
// trip GCC 12's uninitialised warning).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) inline float sumOf(__m512 v) {
    alignas(64) float l[16];
    _mm512_store_ps(l, v);
    float h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = l[i] + l[i + 8];
    const float q0 = h[0] + h[4], q1 = h[1] + h[5], q2 = h[2] + h[6], q3 = h[3] + h[7];
    return (q0 + q2) + (q1 + q3);
}

// Every row's sum against the weights' row n, handed to `out(m, n, sum)`.
template <class Out>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) inline void
oneOutput(int M, int K, const uint16_t* a, const uint16_t* W, int n, const Out& out) {
    __m512 acc[kFewRows];
    for (int m = 0; m < M; ++m)
        acc[m] = _mm512_setzero_ps();
    const uint16_t* w = W + static_cast<size_t>(n) * K;
    for (int c = 0; c < K / 32; ++c) {
        const __m512bh v = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w + 32 * c));
        for (int m = 0; m < M; ++m)
            acc[m] = _mm512_dpbf16_ps(
                acc[m], reinterpret_cast<__m512bh>(_mm512_loadu_si512(a + static_cast<size_t>(m) * K + 32 * c)), v);
    }
    for (int m = 0; m < M; ++m)
        out(m, n, sumOf(acc[m]));
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void
fewRowsBf16(int M, int N, int K, const float* A, const uint16_t* W, float* C, bool accumulate) {
    // The rows rounded to bfloat16 in the order the dot-product instruction takes them.
    thread_local std::vector<uint16_t> rows;
    rows.resize(static_cast<size_t>(M) * K);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = toBf16(A[i]);
    const uint16_t* a = rows.data();
    const int chunks = K / 32;
    const bool share = static_cast<long>(N) * K >= (1l << 20);
    const auto out = [&](int m, int n, float sum) {
        float& out = C[static_cast<size_t>(m) * N + n];
        out = accumulate ? out + sum : sum;
    };
    // One output after another where the weights stream from memory: that order reads them
    // fastest (the output projection: 2.4-3.0 against 3.6 ms on 2 cores).
    if (share) {
#pragma omp parallel for schedule(static)
        for (int n = 0; n < N; ++n)
            oneOutput(M, K, a, W, n, out);
        return;
    }
    // Weights that stay in the cache: two outputs at a time, each row's piece loaded once for
    // both and twice as many sums under way while the instruction's latency passes (a layer's
    // 512 × 512 product: 0.040 → 0.025 ms).
    const int pairs = N / 2;
    for (int p = 0; p < pairs; ++p) {
        const int n = 2 * p;
        __m512 acc0[kFewRows], acc1[kFewRows];
        for (int m = 0; m < M; ++m)
            acc0[m] = acc1[m] = _mm512_setzero_ps();
        const uint16_t* w0 = W + static_cast<size_t>(n) * K;
        const uint16_t* w1 = w0 + K;
        for (int c = 0; c < chunks; ++c) {
            const __m512bh v0 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w0 + 32 * c));
            const __m512bh v1 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w1 + 32 * c));
            for (int m = 0; m < M; ++m) {
                const __m512bh x =
                    reinterpret_cast<__m512bh>(_mm512_loadu_si512(a + static_cast<size_t>(m) * K + 32 * c));
                acc0[m] = _mm512_dpbf16_ps(acc0[m], x, v0);
                acc1[m] = _mm512_dpbf16_ps(acc1[m], x, v1);
            }
        }
        for (int m = 0; m < M; ++m) {
            out(m, n, sumOf(acc0[m]));
            out(m, n + 1, sumOf(acc1[m]));
        }
    }
    if (N % 2)
        oneOutput(M, K, a, W, N - 1, out);
}
#endif

} // namespace

void gemmBf16(int M, int N, int K, const float* A, const uint16_t* W, float* C, float beta) {
#ifdef LECTARO_FEW_ROWS_KERNEL
    static const bool native = bf16Native();
    if (native && M <= kFewRows && K % 32 == 0) {
        fewRowsBf16(M, N, K, A, W, C, beta != 0.0f);
        return;
    }
#endif
    Bf16Products::instance().run(M, N, K, A, W, C, beta != 0.0f);
}

#endif

std::optional<Precision> parsePrecision(std::string_view name) {
    if (name == "f32")
        return Precision::F32;
    if (name == "bf16")
        return Precision::BF16;
    if (name == "auto")
        return bf16Native() ? Precision::BF16 : Precision::F32;
    return std::nullopt;
}

const char* precisionName(Precision precision) {
    return precision == Precision::BF16 ? "bf16" : "f32";
}

} // namespace lectaro::whisper

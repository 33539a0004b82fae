// SPDX-License-Identifier: Apache-2.0
// gcontour._gcontour: the binding of gc::detect. It takes a uint8 array in host memory, shape
// (H, W), (H, W, 1), (H, W, 3) or (H, W, 4), any strides; hands it to the library in place when its
// pixels are 3 contiguous bytes in blue-green-red order (any row stride), else packs them into a
// fresh H × W × 3 buffer first; runs detect() with the GIL released; and returns the mask (and
// the soft strengths) as NumPy arrays that own the library's vectors. Library errors become
// Python exceptions; everything else of the Python API lives in gcontour/__init__.py.
#include "driver/image_header.h"
#include "gc/gc.hpp"
#include "pipeline/boundaries.h"
#include "pipeline/boundary_network.h"
#include "numerics/tracing.h"
#include "score/boundary_score.h"

#include <sys/resource.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Python.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Pixels = nb::ndarray<const std::uint8_t, nb::device::cpu>;

// The exception types for the size limits, made at import; subclasses of ValueError.
PyObject* imageTooSmallError = nullptr;
PyObject* imageTooLargeError = nullptr;

// "(2, 3, 5)": a shape as Python prints it.
std::string shapeText(const Pixels& image)
{
    std::ostringstream text;
    text << '(';
    for (std::size_t i = 0; i < image.ndim(); ++i) {
        if (i > 0) text << ", ";
        text << image.shape(i);
    }
    text << (image.ndim() == 1 ? ",)" : ")");
    return text.str();
}

// Packed copies of 1 MiB and more are aligned to huge pages and offered to the kernel as such, as
// the library does with its own buffers: their first touch then faults once per 2 MiB.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

struct FreeBlock {
    void operator()(std::uint8_t* block) const { std::free(block); }
};
using Block = std::unique_ptr<std::uint8_t[], FreeBlock>;

Block allocatePacked(std::size_t bytes)
{
    const std::size_t alignment = bytes >= kHugePage / 2 ? kHugePage : 64;
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    Block block(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, rounded)));
    if (!block)
        throw gc::resource_error("out of memory allocating " + std::to_string(rounded) + " bytes: the packed copy of the image");
    if (alignment == kHugePage) madvise(block.get(), rounded, MADV_HUGEPAGE);
    return block;
}

// The pixels as detect() reads them: a view of the caller's array, or of `packed`.
struct Staged {
    gc::ImageView view;
    Block packed;
};

// Copies rows × cols pixels into packed blue-green-red bytes at `out`. Pixel x of row y starts at
// data + y·strides[0] + x·strides[1]; blue, green and red are its channels b, g and r, strides[2]
// bytes apart. kChannels > 0: the channels are adjacent and the pixels kChannels bytes apart (the
// common layouts, in a loop the compiler can unroll). One thread: the copy is bound by memory, and
// two measured no faster at 12 MP.
template <int kChannels>
void pack(const std::uint8_t* data, const std::ptrdiff_t strides[3], int rows, int cols, int b, int g, int r,
          std::uint8_t* out)
{
    const std::ptrdiff_t pixel = kChannels > 0 ? kChannels : strides[1];
    const std::ptrdiff_t channel = kChannels > 0 ? 1 : strides[2];
    const std::ptrdiff_t ib = b * channel, ig = g * channel, ir = r * channel;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in = data + y * strides[0];
        std::uint8_t* o = out + std::size_t(y) * 3 * std::size_t(cols);
        for (int x = 0; x < cols; ++x, in += pixel) {
            o[3 * x + 0] = in[ib];
            o[3 * x + 1] = in[ig];
            o[3 * x + 2] = in[ir];
        }
    }
}

// The bytes [first, last) that a uint8 view addresses, in 128 bits so that no stride overflows.
struct Extent {
    __int128 first = 0;
    __int128 last = 0;
};

Extent extentOf(const void* data, std::size_t ndim, const Py_ssize_t* shape, const Py_ssize_t* strides,
                std::size_t itemBytes)
{
    Extent e;
    e.first = e.last = __int128(reinterpret_cast<std::uintptr_t>(data));
    for (std::size_t i = 0; i < ndim; ++i) {
        if (shape[i] == 0) return Extent{e.first, e.first};
        const __int128 reach = __int128(shape[i] - 1) * strides[i];
        (reach < 0 ? e.first : e.last) += reach;
    }
    e.last += itemBytes;
    return e;
}

// The memory an object exports through the buffer protocol; false when it exports none.
bool exportedExtent(nb::handle exporter, Extent& extent)
{
    Py_buffer buffer;
    if (PyObject_GetBuffer(exporter.ptr(), &buffer, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    if (buffer.strides == nullptr || buffer.ndim == 0)
        extent = Extent{__int128(reinterpret_cast<std::uintptr_t>(buffer.buf)),
                        __int128(reinterpret_cast<std::uintptr_t>(buffer.buf)) + buffer.len};
    else
        extent = extentOf(buffer.buf, std::size_t(buffer.ndim), buffer.shape, buffer.strides, std::size_t(buffer.itemsize));
    PyBuffer_Release(&buffer);
    return true;
}

std::string typeName(nb::handle object) { return nb::type_name(object.type()).c_str(); }

// The memory a NumPy array addresses, from the interface NumPy itself computes for it.
Extent arrayExtent(nb::handle array)
{
    const nb::dict interface = nb::borrow<nb::dict>(array.attr("__array_interface__"));
    const nb::tuple shapeTuple = nb::borrow<nb::tuple>(interface["shape"]);
    const nb::object stridesObject = interface["strides"];
    const std::size_t itemBytes = nb::cast<std::size_t>(array.attr("itemsize"));
    const void* data = reinterpret_cast<const void*>(nb::cast<std::uintptr_t>(nb::borrow<nb::tuple>(interface["data"])[0]));
    std::vector<Py_ssize_t> shape, strides;
    for (nb::handle n : shapeTuple) shape.push_back(nb::cast<Py_ssize_t>(n));
    if (stridesObject.is_none()) {
        Py_ssize_t step = Py_ssize_t(itemBytes);
        strides.assign(shape.size(), 0);
        for (std::size_t i = shape.size(); i-- > 0;) {
            strides[i] = step;
            step *= shape[i];
        }
    } else {
        for (nb::handle n : nb::borrow<nb::tuple>(stridesObject)) strides.push_back(nb::cast<Py_ssize_t>(n));
    }
    return extentOf(data, shape.size(), shape.data(), strides.data(), itemBytes);
}

// Checks, before any pixel is read, that every byte the array's view addresses lies inside the
// memory its owner exported, following the chain of bases from the array. What bounds the view:
// an array that owns its memory; an object that exports a buffer; and an array that NumPy made
// over memory from compiled code (its base a DLPack capsule or a tensor, or none), whose extent
// is what that code declared, as NumPy takes it. An object known only by its __array_interface__
// bounds nothing: what it claims is checked against the buffer its interface names or against the
// base it keeps, and refused when neither is there.
void checkInsideOwner(nb::handle array, const Pixels& image)
{
    std::vector<Py_ssize_t> shape(image.ndim()), strides(image.ndim());
    for (std::size_t i = 0; i < image.ndim(); ++i) {
        shape[i] = Py_ssize_t(image.shape(i));
        strides[i] = Py_ssize_t(image.stride(i));
    }
    const Extent view = extentOf(image.data(), image.ndim(), shape.data(), strides.data(), 1);
    if (view.first == view.last) return;
    static PyObject* ndarray = nb::object(nb::module_::import_("numpy").attr("ndarray")).release().ptr();

    const auto within = [&](const Extent& owner, nb::handle by) {
        if (view.first >= owner.first && view.last <= owner.last) return;
        std::ostringstream m;
        m << "image: the array's shape and strides reach outside the memory of its base (" << typeName(by) << ", "
          << (long long)(owner.last - owner.first) << " bytes): they address bytes "
          << (long long)(view.first - owner.first) << " to " << (long long)(view.last - owner.first)
          << " of it; NumPy accepts such views (as_strided) without checking them";
        throw nb::value_error(m.str().c_str());
    };
    nb::object owner = nb::borrow(array);
    // The last array passed since the last interface, and its extent.
    nb::object made;
    Extent madeExtent;
    for (int depth = 0; depth < 256; ++depth) {
        Extent memory;
        if (PyObject_IsInstance(owner.ptr(), ndarray) == 1) {
            made = owner;
            madeExtent = arrayExtent(owner);
            if (nb::cast<bool>(owner.attr("flags").attr("owndata"))) return within(madeExtent, made);
            nb::object base = owner.attr("base");
            if (base.is_none()) return within(madeExtent, made);
            owner = base;
        } else if (PyObject_CheckBuffer(owner.ptr())) {
            if (!exportedExtent(owner, memory)) break;
            return within(memory, owner);
        } else if (nb::hasattr(owner, "__array_interface__")) {
            made = nb::object();
            nb::object interface;
            try {
                interface = owner.attr("__array_interface__");
            } catch (const nb::python_error&) {
                break;
            }
            PyObject* data = PyDict_Check(interface.ptr()) ? PyDict_GetItemString(interface.ptr(), "data") : nullptr;
            if (data != nullptr && PyObject_CheckBuffer(data)) {
                if (!exportedExtent(nb::handle(data), memory)) break;
                return within(memory, nb::handle(data));
            }
            if (!nb::hasattr(owner, "base")) break;
            owner = owner.attr("base");
        } else {
            if (!made.is_valid()) break;
            return within(madeExtent, made);
        }
    }
    throw nb::value_error(("image: the memory of this array cannot be verified: it is described by an "
                           "__array_interface__ without a buffer or a base array that holds it (last owner found: " +
                           typeName(owner) + ")")
                              .c_str());
}

// Checks the array's shape and size (raising ValueError or the library's size errors) and that its
// view stays inside its owner's memory, and returns its pixels as detect() reads them. `rgb`: the
// colour channels are red, green, blue. Called with the GIL held; the packing itself runs without it.
Staged stage(nb::handle array, const Pixels& image, bool rgb)
{
    const std::size_t ndim = image.ndim();
    const std::int64_t channels = ndim == 3 ? std::int64_t(image.shape(2)) : 1;
    if (!(ndim == 2 || (ndim == 3 && (channels == 1 || channels == 3 || channels == 4))))
        throw nb::value_error(("image must have shape (H, W, 3), (H, W, 4) or (H, W) (grey), got " + shapeText(image))
                                  .c_str());
    const std::int64_t rows = std::int64_t(image.shape(0));
    const std::int64_t cols = std::int64_t(image.shape(1));
    if (gc::image_too_small(rows, cols)) throw gc::image_too_small_error(gc::too_small_message(rows, cols));
    if (gc::image_too_large(rows, cols)) throw gc::image_too_large_error(gc::too_large_message(rows, cols));
    checkInsideOwner(array, image);

    // Byte strides (one byte an element); a grey image's channel stride is never read.
    const std::ptrdiff_t strides[3] = {std::ptrdiff_t(image.stride(0)), std::ptrdiff_t(image.stride(1)),
                                       ndim == 3 ? std::ptrdiff_t(image.stride(2)) : 0};
    Staged staged;
    staged.view.rows = int(rows);
    staged.view.cols = int(cols);
    if (channels == 3 && !rgb && strides[2] == 1 && strides[1] == 3 && strides[0] >= 3 * cols) {
        staged.view.data = image.data();
        staged.view.row_stride = std::size_t(strides[0]);
        return staged;
    }

    const int b = channels == 1 ? 0 : (rgb ? 2 : 0);
    const int g = channels == 1 ? 0 : 1;
    const int r = channels == 1 ? 0 : (rgb ? 0 : 2);
    staged.packed = allocatePacked(std::size_t(3 * rows * cols));
    {
        nb::gil_scoped_release released;
        std::uint8_t* out = staged.packed.get();
        const std::uint8_t* data = image.data();
        const bool adjacent = channels == 1 || strides[2] == 1;
        if (adjacent && strides[1] == channels && channels == 4)
            pack<4>(data, strides, int(rows), int(cols), b, g, r, out);
        else if (adjacent && strides[1] == channels && channels == 3)
            pack<3>(data, strides, int(rows), int(cols), b, g, r, out);
        else if (adjacent && strides[1] == channels && channels == 1)
            pack<1>(data, strides, int(rows), int(cols), b, g, r, out);
        else
            pack<0>(data, strides, int(rows), int(cols), b, g, r, out);
    }
    staged.view.data = staged.packed.get();
    staged.view.row_stride = std::size_t(3 * cols);
    return staged;
}

// A NumPy array of rows × cols elements that owns `values` (moved, not copied).
template <typename T>
nb::object ownedArray(std::vector<T>&& values, int rows, int cols)
{
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owned->data();
    nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    owned.release(); // the capsule owns it now
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {std::size_t(rows), std::size_t(cols)}, owner));
}

// (rank, threshold, dimension, converged, ((rank, threshold, boxes8, boxes4, dimension), ...))
nb::tuple searchTuple(const gc::Search& search)
{
    nb::list trace;
    for (const gc::Measurement& m : search.trace)
        trace.append(nb::make_tuple(m.rank, double(m.threshold), m.boxes8, m.boxes4, double(m.dimension)));
    return nb::make_tuple(search.rank, double(search.threshold), double(search.dimension), search.converged,
                          nb::tuple(trace));
}

// A value the caller gave as a double, as the library's float; a nonzero value that a float holds
// only as zero is refused here, where it can still be named as given.
float toFloat(const char* name, double given)
{
    const float value = float(given);
    if (value == 0.0f && given != 0.0) {
        const std::string text = nb::repr(nb::float_(given)).c_str();
        throw nb::value_error((std::string(name) + " " + text +
                               " is 0 as a 32-bit float: the smallest positive one is 1e-45").c_str());
    }
    return value;
}

// The pixels of `array` as the library reads them, or a TypeError naming what was given.
Pixels pixelsOf(nb::handle array)
{
    try {
        return nb::cast<Pixels>(array, false);
    } catch (const nb::cast_error&) {
        throw nb::type_error(("image must be a uint8 array in host memory, got a " + typeName(array)).c_str());
    }
}

long long pixelsIn(const gc::ImageView& view) { return static_cast<long long>(view.rows) * view.cols; }

// Images of fewer pixels run on the calling thread: the whole call then takes a few tens of ms.
constexpr long long kInterruptiblePixels = 1 << 18;

// Whether the process runs under an address-space limit (ulimit -v). A thread started then may
// not get the memory for its thread-local data, which glibc cannot report: it ends the process.
// Calls run on the calling thread there, and Ctrl-C takes effect when they return.
bool addressSpaceLimited()
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Runs work(cancel) without the GIL, so that Ctrl-C stops it: the work runs on a thread of its
// own while the calling thread waits and, every 50 ms, takes the GIL and runs Python's signal
// handlers (PyErr_CheckSignals). When one raises (KeyboardInterrupt for SIGINT), the flag is set,
// the library stops at its next chunk and frees what it holds, and that exception is raised here
// once the work has ended. `cancel` is the flag for the library's options (Options::cancel);
// small images, a process under an address-space limit and one that cannot start a thread run
// work(nullptr) on this thread.
// Called with the GIL held. For every long call of the binding, boundaries() and detect() alike.
template <typename Work>
auto interruptible(long long pixels, Work&& work) -> decltype(work(nullptr))
{
    using Value = decltype(work(nullptr));
    if (pixels < kInterruptiblePixels || addressSpaceLimited()) {
        nb::gil_scoped_release released;
        return work(nullptr);
    }
    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::thread worker;
    {
        nb::gil_scoped_release released;
        try {
            worker = std::thread([&] {
                try {
                    value.emplace(work(&cancel));
                } catch (...) {
                    error = std::current_exception();
                }
                const std::lock_guard<std::mutex> hold(lock);
                done = true;
                ended.notify_one();
            });
        } catch (const std::system_error&) {
            return work(nullptr);
        }
    }
    std::optional<nb::python_error> raised;
    for (;;) {
        {
            nb::gil_scoped_release released;
            std::unique_lock<std::mutex> hold(lock);
            if (ended.wait_for(hold, std::chrono::milliseconds(50), [&] { return done; })) {
                hold.unlock();
                worker.join();
                break;
            }
        }
        if (!raised && PyErr_CheckSignals() != 0) {
            raised.emplace(); // takes the exception the handler set
            cancel.store(true, std::memory_order_relaxed);
        }
    }
    if (raised) throw std::move(*raised);
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

// Runs detect() on the staged pixels without the GIL; returns
// (mask, strength or None, rough search, fine search, phase times in ms).
nb::tuple detect(nb::handle array, bool rgb, double roughDimension, double fineDimension, double tolerance,
                 int threads, bool soft)
{
    gc::Options options;
    options.rough_dimension = toFloat("rough_dimension", roughDimension);
    options.fine_dimension = toFloat("fine_dimension", fineDimension);
    options.tolerance = toFloat("tolerance", tolerance);
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    options.threads = threads;
    options.soft = soft;
    gc::Result result = interruptible(pixelsIn(staged.view), [&](const std::atomic<bool>* cancel) {
        options.cancel = cancel;
        return gc::detect(staged.view, options);
    });
    nb::object mask = ownedArray(std::move(result.mask), result.mask_rows, result.mask_cols);
    nb::object strength = soft ? ownedArray(std::move(result.strength), result.mask_rows, result.mask_cols) : nb::none();
    const gc::Timings& t = result.timings;
    return nb::make_tuple(mask, strength, searchTuple(result.rough), searchTuple(result.fine),
                          nb::make_tuple(t.embedding_and_metric, t.sort, t.rough_search, t.fine_preparation,
                                         t.fine_search, t.total));
}

// The boundary model named `name`: "accurate" or "fast".
gc::BoundaryModel boundaryModel(const std::string& name)
{
    if (name == "accurate") return gc::BoundaryModel::accurate;
    if (name == "fast") return gc::BoundaryModel::fast;
    throw nb::value_error(("model must be 'accurate' or 'fast', got '" + name + "'").c_str());
}

// Runs boundaries() on the staged pixels without the GIL; returns (probability, contours,
// threshold). threshold None: the model's calibrated default.
nb::tuple boundaries(nb::handle array, bool rgb, int threads, std::optional<double> threshold, const std::string& model,
                     const std::vector<float>& scales)
{
    gc::BoundaryOptions options;
    options.model = boundaryModel(model);
    options.threads = threads;
    options.scales = scales;
    if (threshold) options.threshold = float(*threshold);
    if (threshold && std::isnan(*threshold)) throw nb::value_error("threshold must be in [0, 1], got nan");
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    gc::Boundaries result = interruptible(pixelsIn(staged.view), [&](const std::atomic<bool>* cancel) {
        options.cancel = cancel;
        return gc::boundaries(staged.view, options);
    });
    return nb::make_tuple(ownedArray(std::move(result.probability), result.rows, result.cols),
                          ownedArray(std::move(result.contours), result.rows, result.cols), double(result.threshold));
}

// The curves' arrays: (points (N, 2) float32, offsets int64, closed uint8, ends (C, 2) int32, nodes
// (M, 2) float32, node degrees int32, lengths, mean and least probabilities float32, threshold).
nb::tuple curvesTuple(gc::Curves&& c)
{
    const int points = int(c.points.size() / 2), curves = int(c.closed.size()), nodes = int(c.node_degree.size());
    const int offsets = int(c.offsets.size());
    return nb::make_tuple(ownedArray(std::move(c.points), points, 2), ownedArray(std::move(c.offsets), 1, offsets),
                          ownedArray(std::move(c.closed), 1, curves), ownedArray(std::move(c.ends), curves, 2),
                          ownedArray(std::move(c.nodes), nodes, 2), ownedArray(std::move(c.node_degree), 1, nodes),
                          ownedArray(std::move(c.length), 1, curves), ownedArray(std::move(c.mean_probability), 1, curves),
                          ownedArray(std::move(c.least_probability), 1, curves), double(c.threshold));
}

gc::CurveOptions curveOptions(int threads, std::optional<double> threshold, const std::string& model, double simplify)
{
    gc::CurveOptions options;
    options.model = boundaryModel(model);
    options.threads = threads;
    if (threshold) options.threshold = float(*threshold);
    if (threshold && std::isnan(*threshold)) throw nb::value_error("threshold must be in [0, 1], got nan");
    options.simplify = float(simplify);
    return options;
}

// Runs curves() on the staged pixels without the GIL; returns curvesTuple.
nb::tuple curves(nb::handle array, bool rgb, int threads, std::optional<double> threshold, const std::string& model,
                 double simplify)
{
    gc::CurveOptions options = curveOptions(threads, threshold, model, simplify);
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    gc::Curves result = interruptible(pixelsIn(staged.view), [&](const std::atomic<bool>* cancel) {
        options.cancel = cancel;
        return gc::curves(staged.view, options);
    });
    return curvesTuple(std::move(result));
}

// Runs curves_from_probability() on an H × W float32 C-contiguous array without the GIL, with the
// image the probability is of when `image` is not None (its pixels staged as curves() stages them).
nb::tuple curvesFromProbability(nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> probability,
                                std::optional<double> threshold, const std::string& model, double simplify,
                                nb::handle image, bool rgb)
{
    const gc::CurveOptions options = curveOptions(0, threshold, model, simplify);
    if (probability.shape(0) > std::size_t(gc::kMaximumPixels) || probability.shape(1) > std::size_t(gc::kMaximumPixels))
        throw nb::value_error("the probability has more pixels than the library supports (MAXIMUM_PIXELS)");
    const int rows = int(probability.shape(0)), cols = int(probability.shape(1));
    gc::Curves result;
    if (image.is_none()) {
        nb::gil_scoped_release released;
        result = gc::curves_from_probability(probability.data(), rows, cols, std::size_t(cols), options);
    } else {
        const Pixels pixels = pixelsOf(image);
        const Staged staged = stage(image, pixels, rgb);
        if (staged.view.rows != rows || staged.view.cols != cols)
            throw nb::value_error(("the image must have the probability's shape (" + std::to_string(rows) + ", " +
                                   std::to_string(cols) + "), got (" + std::to_string(staged.view.rows) + ", " +
                                   std::to_string(staged.view.cols) + ")")
                                      .c_str());
        nb::gil_scoped_release released;
        result = gc::curves_from_probability(probability.data(), rows, cols, std::size_t(cols), staged.view, options);
    }
    return curvesTuple(std::move(result));
}

// The suppressed probability (0 off the ridges), H × W float32, for choosing the threshold.
nb::object boundaryRidge(nb::handle array, bool rgb, int threads, const std::string& model)
{
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    std::vector<float> ridge;
    gc::BoundaryOptions options;
    options.model = boundaryModel(model);
    options.threads = threads;
    {
        nb::gil_scoped_release released;
        boundariesWith(staged.view, options, &ridge);
    }
    return ownedArray(std::move(ridge), staged.view.rows, staged.view.cols);
}

// The accurate model's probability alone, H × W float32 (for timing the network).
nb::object networkProbability(nb::handle array, bool rgb, int threads)
{
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    std::vector<float> probability;
    {
        nb::gil_scoped_release released;
        probability = networkProbabilityOnly(staged.view, threads);
    }
    return ownedArray(std::move(probability), staged.view.rows, staged.view.cols);
}

// The model's features of every pixel, (features, H, W) float32, for fitting it.
nb::object boundaryFeatures(nb::handle array, bool rgb, int threads)
{
    const Pixels image = pixelsOf(array);
    const Staged staged = stage(array, image, rgb);
    std::vector<float> stack;
    {
        nb::gil_scoped_release released;
        stack = boundaryFeatureStack(staged.view, threads);
    }
    const int rows = staged.view.rows, cols = staged.view.cols;
    const int count = int(stack.size() / (size_t(rows) * size_t(cols)));
    return ownedArray(std::move(stack), count * rows, cols).attr("reshape")(count, rows, cols);
}

// Library errors as Python exceptions: the size limits as their own ValueError subclasses, other
// bad arguments as ValueError, resources as MemoryError when memory ran out, else RuntimeError.
void translateLibraryErrors(const std::exception_ptr& error, void*)
{
    try {
        std::rethrow_exception(error);
    } catch (const gc::image_too_small_error& e) {
        PyErr_SetString(imageTooSmallError, e.what());
    } catch (const gc::image_too_large_error& e) {
        PyErr_SetString(imageTooLargeError, e.what());
    } catch (const gc::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const gc::cancelled& e) {
        // Only the binding sets the flag, and it raises the signal's exception in its place.
        PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
    } catch (const gc::resource_error& e) {
        const bool memory = std::strstr(e.what(), "out of memory") != nullptr;
        PyErr_SetString(memory ? PyExc_MemoryError : PyExc_RuntimeError, e.what());
    }
}

PyObject* newError(nb::module_& m, const char* name, const char* qualified, const char* doc)
{
    PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, PyExc_ValueError, nullptr);
    if (type == nullptr) throw nb::python_error();
    m.attr(name) = nb::handle(type);
    return type;
}

} // namespace

NB_MODULE(_gcontour, m)
{
    m.doc() = "The binding of the gc library; use the gcontour package's functions.";
    imageTooSmallError = newError(m, "ImageTooSmallError", "gcontour.ImageTooSmallError",
                                  "The image has a side of 5 pixels or less.");
    imageTooLargeError = newError(m, "ImageTooLargeError", "gcontour.ImageTooLargeError",
                                  "The image has more pixels than the library supports (MAXIMUM_PIXELS).");
    nb::register_exception_translator(translateLibraryErrors);

    m.attr("MASK_MARGIN") = gc::kMaskMargin;
    m.attr("MINIMUM_SIDE") = gc::kMinimumSide;
    m.attr("MAXIMUM_PIXELS") = gc::kMaximumPixels;

    m.def("detect", &detect, "image"_a, "rgb"_a, "rough_dimension"_a, "fine_dimension"_a, "tolerance"_a,
          "threads"_a, "soft"_a,
          "Runs gc::detect; returns (mask, strength or None, rough, fine, timings) as plain values.");
    m.def("boundaries", &boundaries, "image"_a, "rgb"_a, "threads"_a, "threshold"_a.none(), "model"_a, "scales"_a,
          "Runs gc::boundaries; returns (probability, contours, threshold).");
    m.def("curves", &curves, "image"_a, "rgb"_a, "threads"_a, "threshold"_a.none(), "model"_a, "simplify"_a,
          "Runs gc::curves; returns its arrays and the threshold.");
    m.def("curves_from_probability", &curvesFromProbability, "probability"_a, "threshold"_a.none(), "model"_a,
          "simplify"_a, "image"_a.none(), "rgb"_a,
          "Runs gc::curves_from_probability on an H x W float32 array, with the image or None; returns as curves does.");
    m.def("_boundary_features", &boundaryFeatures, "image"_a, "rgb"_a, "threads"_a,
          "The boundary model's features of every pixel, (features, H, W) float32 (for fitting the model).");
    m.def("_network_probability", &networkProbability, "image"_a, "rgb"_a, "threads"_a,
          "The accurate model's probability alone, H x W float32 (for timing the network).");
    m.def("_boundary_ridge", &boundaryRidge, "image"_a, "rgb"_a, "threads"_a, "model"_a,
          "The suppressed boundary probability, 0 off the ridges (for choosing the threshold).");
    m.def(
        "_prune_contours",
        [](nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu> contours) {
            if (contours.shape(0) > (1 << 30) || contours.shape(1) > (1 << 30))
                throw nb::value_error("contours: an H x W uint8 array under 2^30 a side");
            const int rows = int(contours.shape(0)), cols = int(contours.shape(1));
            std::vector<std::uint8_t> pruned(contours.data(), contours.data() + contours.size());
            {
                nb::gil_scoped_release released;
                pruneContours(pruned.data(), rows, cols, 255);
            }
            return ownedArray(std::move(pruned), rows, cols);
        },
        "contours"_a,
        "Contours (0 on them) without the spurs and small loops the tracing leaves out (for the tests).");
    m.def(
        "_probability_ridge",
        [](nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> p, const std::string& model) {
            // The accurate model's suppression interpolates between two rows and two columns.
            const bool accurate = boundaryModel(model) == gc::BoundaryModel::accurate;
            const size_t least = accurate ? 2 : 1;
            if (p.shape(0) < least || p.shape(1) < least || p.shape(0) > (1 << 30) || p.shape(1) > (1 << 30))
                throw nb::value_error(accurate ? "probability: an H x W float32 array, both sides at least 2"
                                               : "probability: an H x W float32 array, both sides at least 1");
            const int rows = int(p.shape(0)), cols = int(p.shape(1));
            std::vector<float> ridge;
            {
                nb::gil_scoped_release released;
                ridge = probabilityRidge(p.data(), rows, cols, accurate);
            }
            return ownedArray(std::move(ridge), rows, cols);
        },
        "probability"_a, "model"_a = "accurate",
        "The ridge of a given probability map, 0 off it, as the library suppresses its own (the model's way).");
    m.def(
        "_network_weights",
        [] {
            int count = 0;
            const float* w = networkWeightData(&count);
            return ownedArray(std::vector<float>(w, w + count), 1, count);
        },
        "The boundary network's weights, in the library's layout (for the tests' reference).");
    m.attr("BOUNDARY_THRESHOLD") = double(gc::boundary_threshold(gc::BoundaryModel::accurate));
    m.attr("FAST_BOUNDARY_THRESHOLD") = double(gc::boundary_threshold(gc::BoundaryModel::fast));
    m.def("image_too_small", &gc::image_too_small, "rows"_a, "cols"_a, "True when a side is 5 pixels or less.");
    m.def("image_too_large", &gc::image_too_large, "rows"_a, "cols"_a,
          "True when rows × cols is over MAXIMUM_PIXELS.");
    m.def("too_small_message", &gc::too_small_message, "rows"_a, "cols"_a);
    m.def("too_large_message", &gc::too_large_message, "rows"_a, "cols"_a);
    m.def(
        "peek_image_size",
        [](nb::handle path) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
            // str, bytes or os.PathLike, as the file system names it (os.fsencode).
            const nb::bytes name = nb::borrow<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
            const std::string bytes(name.c_str(), name.size());
            if (bytes.find('\0') != std::string::npos) return std::nullopt;
            std::int64_t width = 0, height = 0;
            bool read = false;
            {
                nb::gil_scoped_release released;
                read = peekImageSize(bytes.c_str(), width, height);
            }
            if (!read) return std::nullopt;
            return std::make_pair(width, height);
        },
        "path"_a,
        "(width, height) that an image file's header declares, read as gc reads it, or None for files "
        "that are not regular files (nothing waits on a FIFO or reads a device), for formats it does not "
        "read, and for headers that are cut short or not valid as far as they are read. The GIL is "
        "released while the file is read.");
    m.def("version", &gc::version, "The library's version, 'MAJOR.MINOR.PATCH'.");
    m.def("kernel_target", &gc::kernel_target, "The form of the kernels detect() runs on this processor.");

    // The boundary scorer's pixel work (gcontour.score): counts per threshold, thinning, suppression.
    using ScoreMap = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    m.def(
        "_score_levels",
        [](ScoreMap levels, nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> cuts,
           nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu> annotations, double radius,
           bool thinning) {
            const std::size_t rows = levels.shape(0), cols = levels.shape(1);
            if (rows < 1 || cols < 1 || rows > (std::size_t(1) << 30) || cols > (std::size_t(1) << 30))
                throw nb::value_error("levels: an H x W float64 array, both sides at least 1");
            if (annotations.shape(0) < 1 || annotations.shape(0) > (std::size_t(1) << 20) || annotations.shape(1) != rows
                || annotations.shape(2) != cols)
                throw nb::value_error("annotations: an A x H x W uint8 array, A at least 1, of the levels' size");
            if (!(radius > 0) || !std::isfinite(radius) || radius > double(rows + cols))
                throw nb::value_error("radius: a positive number of pixels below the image's height + width");
            if (cuts.shape(0) > (std::size_t(1) << 30)) throw nb::value_error("cuts: too many thresholds");
            std::vector<score::Counts> counts(cuts.shape(0));
            {
                nb::gil_scoped_release released;
                score::levelCounts(levels.data(), int(rows), int(cols), cuts.data(), int(cuts.shape(0)),
                                   annotations.data(), int(annotations.shape(0)), radius, thinning, counts.data());
            }
            std::vector<std::int64_t> table;
            table.reserve(counts.size() * 4);
            for (const score::Counts& c : counts)
                table.insert(table.end(), {c.matchedTrue, c.truePixels, c.matchedPredicted, c.predicted});
            return ownedArray(std::move(table), int(counts.size()), 4);
        },
        "levels"_a, "cuts"_a, "annotations"_a, "radius"_a, "thinning"_a,
        "(cntR, sumR, cntP, sumP) of {levels >= cut} for each cut, thinned when asked, matched one to one against "
        "each annotation within radius pixels; an int64 array (cuts, 4). The GIL is released.");
    m.def(
        "_score_thin",
        [](nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu> map) {
            const std::size_t rows = map.shape(0), cols = map.shape(1);
            if (rows < 1 || cols < 1 || rows > (std::size_t(1) << 30) || cols > (std::size_t(1) << 30))
                throw nb::value_error("map: an H x W uint8 array, both sides at least 1");
            std::vector<std::uint8_t> thin(map.data(), map.data() + rows * cols);
            {
                nb::gil_scoped_release released;
                thinBoundary(thin.data(), int(rows), int(cols));
            }
            return ownedArray(std::move(thin), int(rows), int(cols));
        },
        "map"_a, "The map's nonzero pixels thinned to one-pixel lines, as a uint8 array of 0 and 1.");
    m.def(
        "_score_suppress",
        [](ScoreMap map) {
            const std::size_t rows = map.shape(0), cols = map.shape(1);
            if (rows < 1 || cols < 1 || rows > (std::size_t(1) << 30) || cols > (std::size_t(1) << 30))
                throw nb::value_error("map: an H x W float64 array, both sides at least 1");
            std::vector<double> out(rows * cols);
            {
                nb::gil_scoped_release released;
                score::suppressBoundary(map.data(), out.data(), int(rows), int(cols));
            }
            return ownedArray(std::move(out), int(rows), int(cols));
        },
        "map"_a, "The map's non-maximum suppression along its normals, with the border ramp; float64.");
}

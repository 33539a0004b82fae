// gcontour._gcontour: the binding of gc::detect. It takes a uint8 array in host memory, shape
// (H, W), (H, W, 1), (H, W, 3) or (H, W, 4), any strides; hands it to the library in place when its
// pixels are 3 contiguous bytes in blue-green-red order (any row stride), else packs them into a
// fresh H × W × 3 buffer first; runs detect() with the GIL released; and returns the mask (and
// the soft strengths) as NumPy arrays that own the library's vectors. Library errors become
// Python exceptions; everything else of the Python API lives in gcontour/__init__.py.
#include "gc/gc.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <Python.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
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
    if (!block) throw std::bad_alloc();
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

// Checks the array's shape and size (raising ValueError or the library's size errors) and returns
// its pixels as detect() reads them. `rgb`: the colour channels are red, green, blue. Called with
// the GIL held; the packing itself runs without it.
Staged stage(const Pixels& image, bool rgb)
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

// Runs detect() on the staged pixels without the GIL; returns
// (mask, strength or None, rough search, fine search, phase times in ms).
nb::tuple detect(const Pixels& image, bool rgb, float roughDimension, float fineDimension, float tolerance,
                 int threads, bool soft)
{
    const Staged staged = stage(image, rgb);
    gc::Options options;
    options.rough_dimension = roughDimension;
    options.fine_dimension = fineDimension;
    options.tolerance = tolerance;
    options.threads = threads;
    options.soft = soft;
    gc::Result result;
    {
        nb::gil_scoped_release released;
        result = gc::detect(staged.view, options);
    }
    nb::object mask = ownedArray(std::move(result.mask), result.mask_rows, result.mask_cols);
    nb::object strength = soft ? ownedArray(std::move(result.strength), result.mask_rows, result.mask_cols) : nb::none();
    const gc::Timings& t = result.timings;
    return nb::make_tuple(mask, strength, searchTuple(result.rough), searchTuple(result.fine),
                          nb::make_tuple(t.embedding_and_metric, t.sort, t.rough_search, t.fine_preparation,
                                         t.fine_search, t.total));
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

    m.def("detect", &detect, "image"_a.noconvert(), "rgb"_a, "rough_dimension"_a, "fine_dimension"_a, "tolerance"_a,
          "threads"_a, "soft"_a,
          "Runs gc::detect; returns (mask, strength or None, rough, fine, timings) as plain values.");
    m.def("image_too_small", &gc::image_too_small, "rows"_a, "cols"_a, "True when a side is 5 pixels or less.");
    m.def("image_too_large", &gc::image_too_large, "rows"_a, "cols"_a,
          "True when rows × cols is over MAXIMUM_PIXELS.");
    m.def("too_small_message", &gc::too_small_message, "rows"_a, "cols"_a);
    m.def("too_large_message", &gc::too_large_message, "rows"_a, "cols"_a);
    m.def("version", &gc::version, "The library's version, 'MAJOR.MINOR.PATCH'.");
    m.def("kernel_target", &gc::kernel_target, "The form of the kernels detect() runs on this processor.");
}

// vornakel.images: the classes `image` and `coordinates`.

#include "python/binding/module.hpp"
#include "python/images/images.hpp"
#include "python/submodules.hpp"

namespace vornakel::py {

void images_submodule(PyObject* parent) {
    Ref module = new_module("vornakel.images",
                            "casacore images: the class image (an image table or a FITS file, or a new image\n"
                            "table) and the class coordinates, its coordinate system.");
    // Both classes go in before the module is attached, so an exception from either step leaves
    // this function before attach_submodule runs and parent never gets a half-filled images
    // submodule.
    images::add_image_class(module.get());
    images::add_coordinates_class(module.get());
    attach_submodule(parent, module.get());
}

}  // namespace vornakel::py

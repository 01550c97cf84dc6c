#include "plugins/visuals/plugin.h"

#include "core/error.h"
#include "plugins/python/Python.h"
#include "plugins/visuals/Geometry.h"

#include <boost/python.hpp>

#include <vector>

namespace kivo {
namespace plugins {
namespace visuals {

namespace {

namespace bp = boost::python;

// Geometry from a flat sequence of coordinates, three per vertex. Called
// from Python, so under the Python lock; the GL context must be current.
boost::shared_ptr<Drawable> createVertexBuffer(Visuals*, bp::object sequence) {
    const Py_ssize_t n = bp::len(sequence);
    if (n % 3 != 0)
        throw core::error("length%3==0");
    std::vector<float> values(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        values[i] = bp::extract<float>(sequence[i]);
    boost::shared_ptr<Geometry> geometry(new Geometry);
    geometry->createVertexBuffer(values.data(), static_cast<unsigned int>(n / 3));
    return geometry;
}

} // namespace

void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Visuals> visuals) {
    using namespace boost::python;
    python::PythonLock lock(*python);
    class_<Drawable, boost::shared_ptr<Drawable>, boost::noncopyable>("kivo.plugins.visuals.Drawable", no_init)
        .def("draw", &Drawable::draw);
    class_<Visuals, boost::shared_ptr<Visuals>, bases<core::Plugin>, boost::noncopyable>(
        "kivo.plugins.visuals.Visuals", no_init)
        .def("createVertexBuffer", &createVertexBuffer);
    python->set("plugins.visuals.Visuals", object(visuals));
}

} // namespace visuals
} // namespace plugins
} // namespace kivo

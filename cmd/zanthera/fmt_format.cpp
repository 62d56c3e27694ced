// The compiled part of the formatting library, built into the program.
//
// Every package formats through the installed {fmt} headers; what they call
// out of line (vformat, the float and locale helpers) comes from here, so
// the program needs no libfmt at start. That shared library is a C++ one:
// mapping it would also map the shared C++ runtime, which the program links
// statically (CMakeLists.txt here says why). The instantiations are the ones
// format.h declares extern for char; a call of one missing here links
// libfmt again, which OpenSSLLoad.ProgramMapsNoLazyLibraryAtStart catches.

#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

}  // namespace detail
FMT_END_NAMESPACE

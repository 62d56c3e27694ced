# A Result nobody reads does not compile under -Werror; every way of reading
# or deliberately dropping one does. Each case is a small program written to
# WORK and compiled on its own against core/err.h.
#
#   cmake -DCXX=<compiler> -DSTD=<-std flag> -DSOURCE_DIR=<tree> -DWORK=<dir> -P result_discard_test.cmake

foreach(required CXX STD SOURCE_DIR WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "result_discard_test.cmake needs -D${required}=")
  endif()
endforeach()

set(prelude [=[
#include <functional>
#include "core/err.h"
using zanthera::core::Result;
Result<void> Step();
Result<int> Count();
struct Store { Result<void> Save(); };
Result<void> Use([[maybe_unused]] Store& store, [[maybe_unused]] const std::function<Result<void>()>& hook) {
]=])
set(epilogue [=[
  return zanthera::core::Ok();
}
]=])

# name | body | what the compiler must say ("" = it compiles)
set(cases
  "read|ZA_RETURN_IF_ERROR(Step())\;
  if (auto r = Step()\; !r) return r\;
  ZA_ASSIGN_OR_RETURN(int n, Count())\;
  (void)n\;
  (void)Step()\;  // dropped on purpose
  (void)store.Save()\;
  (void)hook()\;
  auto later = Count()\;
  if (!later) return zanthera::core::Fail(later.error())\;|"
  "void call|Step()\;|ignoring returned value of type [^ ]*Result<void>"
  "value call|Count()\;|ignoring returned value of type [^ ]*Result<int>"
  "member call|store.Save()\;|ignoring returned value of type [^ ]*Result<void>"
  "function value|hook()\;|ignoring returned value of type [^ ]*Result<void>"
  "lambda|[] { return Step()\; }()\;|ignoring returned value of type [^ ]*Result<void>"
)

file(MAKE_DIRECTORY "${WORK}")
set(failures "")
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" first)
  string(SUBSTRING "${c}" 0 ${first} name)
  math(EXPR rest_at "${first} + 1")
  string(SUBSTRING "${c}" ${rest_at} -1 rest)
  string(FIND "${rest}" "|" last REVERSE)
  string(SUBSTRING "${rest}" 0 ${last} body)
  math(EXPR want_at "${last} + 1")
  string(SUBSTRING "${rest}" ${want_at} -1 want)
  string(MAKE_C_IDENTIFIER "${name}" file_name)
  set(src "${WORK}/${file_name}.cpp")
  file(WRITE "${src}" "${prelude}  ${body}\n${epilogue}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CXX} ${STD} -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${name}: should compile, but:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${name}: compiled, but the dropped Result should fail\n")
  elseif(NOT out MATCHES "${want}")
    string(APPEND failures "${name}: failed without \"${want}\":\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

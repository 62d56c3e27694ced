# scripts/check-awaited-results finds the coroutine Results a statement drops
# and nothing else: a planted tree gives exactly its two dropped ones, and the
# real tree gives none.
#
#   cmake -DCHECK=<script> -DSOURCE_DIR=<tree> -DWORK=<dir> -P awaited_results_test.cmake

foreach(required CHECK SOURCE_DIR WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "awaited_results_test.cmake needs -D${required}=")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/packages/planted/planted.cpp" [=[
asio::awaitable<core::Result<void>> Send(int n);
asio::awaitable<void> Tick();
struct Reader { asio::awaitable<Result<int>> Serve(); };
struct Writer { asio::awaitable<void> Serve(); };
asio::awaitable<core::Result<void>> Body(Conn* c) {
  const char* text = "co_await Send(0);";
  co_await Send(1);
  if (c) co_await c->Send(2);
  (void)co_await Send(3);  // dropped on purpose
  auto r = co_await Send(4);
  if (!co_await Send(5)) co_return r;
  co_await Tick();
  co_await Serve();
  // co_await Send(6);
  co_return co_await Send(7);
}
]=])

set(want "packages/planted/planted.cpp:7: the Result of `co_await Send(1)` is dropped; read it, or write (void)co_await and say why
packages/planted/planted.cpp:8: the Result of `co_await c->Send(2)` is dropped; read it, or write (void)co_await and say why
")
execute_process(COMMAND ${CHECK} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL want)
  message(FATAL_ERROR "planted tree: exit ${rc}, want 1; got\n${out}${err}\nwant\n${want}")
endif()

execute_process(COMMAND ${CHECK} ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tree drops coroutine Results:\n${out}${err}")
endif()

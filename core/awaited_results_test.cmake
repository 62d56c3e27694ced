# scripts/check-awaited-results finds the coroutine Results a statement drops
# and nothing else: a planted tree gives exactly its two dropped ones, and the
# real tree gives none.
#
#   cmake -DCHECK=<script> -DSOURCE_DIR=<tree> -DWORK=<dir> -P awaited_results_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/planted_check.cmake)
file(WRITE "${WORK}/device/planted/planted.cpp" [=[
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

set(want "device/planted/planted.cpp:7: the Result of `co_await Send(1)` is dropped; read it, or write (void)co_await and say why
device/planted/planted.cpp:8: the Result of `co_await c->Send(2)` is dropped; read it, or write (void)co_await and say why
")
zanthera_check_planted_and_tree(${CHECK} ${WORK} ${SOURCE_DIR} "${want}" "the tree drops coroutine Results")

# scripts/check-awaited-captures finds the lambdas that copy captures inside
# a co_await expression and nothing else: a planted tree gives exactly its
# two, and the real tree gives none.
#
#   cmake -DCHECK=<script> -DSOURCE_DIR=<tree> -DWORK=<dir> -P awaited_captures_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/planted_check.cmake)
file(WRITE "${WORK}/device/planted/planted.cpp" [=[
asio::awaitable<void> Body(std::shared_ptr<Reader> reader, std::vector<int> v, int i) {
  const char* text = "co_await Serve([reader] {});";
  co_await Serve(w, [reader](int64_t off) -> asio::awaitable<int> { co_return off; });
  co_await Serve([&] { return reader->Read(); });
  co_await Serve([this, &v] { return v[0]; });
  co_await Serve(v[i], [&reader](int n) { return n; });
  auto named = [reader](int n) { return n; };
  co_await Serve(std::move(named));
  auto r = co_await asio::co_spawn(ex, [st = st_]() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
  // co_await Serve([reader] {});
  co_await Serve([] { return 1; });
}
]=])

set(want "device/planted/planted.cpp:3: a lambda inside a co_await copies `reader`; build it as a named local before the co_await or outside the coroutine
device/planted/planted.cpp:9: a lambda inside a co_await copies `st = st_`; build it as a named local before the co_await or outside the coroutine
")
zanthera_check_planted_and_tree(${CHECK} ${WORK} ${SOURCE_DIR} "${want}" "the tree copies captures inside co_await expressions")

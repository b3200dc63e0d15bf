/*
 * Checks how the router matches method and path, and how query strings and headers are read.
 * Routes are registered first; a match then returns the route and writes the captured path
 * parameters into the request, so the requests cannot be const. A miss returns a null route, and
 * its list of allowed methods tells a wrong method from an unknown path.
 */
#include "server/http/router.hpp"

#include <gtest/gtest.h>

namespace tarnel::http {
namespace {

Response ok(Request&) { return text_response(200, "ok"); }

TEST(Router, MatchesParametersAndTellsNotFoundFromWrongMethod) {
  Router router;
  router.add({"GET", "/ui/runs/{run_id}", ok});
  router.add({"POST", "/ui/runs/{run_id}/rename", ok});
  router.add({"DELETE", "/ui/runs/{run_id}", ok});
  router.add({"GET", "/blobs/{rest:path}", ok});

  // The server hands the router a decoded path: a "%" left in it is the id's own.
  Request request{.method = "GET", .path = "/ui/runs/p%41x"};
  auto match = router.match(request);
  ASSERT_NE(match.route, nullptr);
  EXPECT_EQ(request.path_param("run_id"), "p%41x");

  Request wrong{.method = "PUT", .path = "/ui/runs/r1"};
  match = router.match(wrong);
  EXPECT_EQ(match.route, nullptr);
  // Methods come in the order their routes were added. POST is absent because its route has one
  // more segment, "rename".
  EXPECT_EQ(match.allowed_methods, (std::vector<std::string>{"GET", "DELETE"}));

  for (const char* path : {"/ui/runs", "/ui/runs/", "/ui/runs/r1/extra", "/other"}) {
    Request missing{.method = "GET", .path = path};
    match = router.match(missing);
    EXPECT_EQ(match.route, nullptr) << path;
    EXPECT_TRUE(match.allowed_methods.empty()) << path;
  }

  Request nested{.method = "GET", .path = "/blobs/a/b/c"};
  ASSERT_NE(router.match(nested).route, nullptr);
  EXPECT_EQ(nested.path_param("rest"), "a/b/c");
}

TEST(HttpMessage, QueryDecodingAndHeaderCase) {
  // Six pieces lie between the ampersands, but the empty one in "&&" is dropped, which leaves
  // five. A name without "=" is kept, and a malformed escape stays as written.
  const auto params = parse_query("a=1&b=x+y&c=%C3%A9&d&&e=%zz");
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[1].second, "x y");
  EXPECT_EQ(params[2].second, "\xC3\xA9");
  EXPECT_EQ(params[3].first, "d");
  EXPECT_EQ(params[4].second, "%zz");

  Headers headers;
  headers.add("Content-Type", "a");
  headers.set("content-type", "b");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "b");
  EXPECT_EQ(headers.fields().size(), 1u);
}

}  // namespace
}  // namespace tarnel::http

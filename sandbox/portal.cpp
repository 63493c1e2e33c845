// The stand-in OAuth portal: the PAT page with Approve and Deny, the redirect back to the
// client's loopback callback, and the delivery-code exchange.
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "crypto.h"
#include "routes.h"

namespace nimbrel::sandbox {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The title is escaped here but the body goes in as markup, so callers must escape each request
// value they put into it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         htmlEscape(title) + "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + body +
         "</body></html>\n";
}

void sendPage(httplib::Response& res, int status, const std::string& title,
              const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(page(title, body), "text/html; charset=utf-8");
}

// Sends the browser to the callback with the pairs added to its query. It does not check the
// address itself: patPage does that before an approval is stored or answered.
void redirect(httplib::Response& res, const std::string& callback, const Pairs& pairs) {
  res.set_header("Cache-Control", "no-store");
  res.set_redirect(withQuery(callback, pairs), 302);
}

// Shared by the automatic path in patPage and the Approve button. The code is stored with the
// approval's challenge, so the client must later show the matching verifier to exchange; the
// client's state goes back unchanged so that it can match the redirect to its own request.
void approve(Context& context, httplib::Response& res, const Approval& approval) {
  std::string code = context.state.issueDeliveryCode(approval);
  redirect(res, approval.callbackURI, {{"delivery_code", code}, {"state", approval.state}});
}

// Needs at least four characters, or the second offset would wrap below zero. Tokens made by
// State::exchange start with "pat_", so for them the first four shown are that fixed prefix and
// the last four tell the tokens apart.
std::string mask(const std::string& token) {
  return token.substr(0, 4) + "…" + token.substr(token.size() - 4);
}

// The page patPage falls back to without a callback_uri. It needs a client_id because tokens are
// looked up per client; a client with none gets a count of 0 and an empty list.
void listPATs(Context& context, const httplib::Request& req, httplib::Response& res) {
  std::string clientID = req.get_param_value("client_id");
  if (base::isBlank(clientID)) {
    sendPage(res, 400, "Missing client", "<p>Add client_id to list its tokens.</p>");
    return;
  }
  auto pats = context.state.patsFor(clientID);
  std::string body = "<p>Personal access tokens issued to <strong>" + htmlEscape(clientID) +
                     "</strong>: " + std::to_string(pats.size()) + "</p><ul>";
  for (const auto& pat : pats) body += "<li><code>" + htmlEscape(mask(pat.token)) + "</code></li>";
  body += "</ul>";
  sendPage(res, 200, "Personal access tokens", body);
}

// Serves two pages from one path: without callback_uri it lists tokens, with it an authorization
// starts. The checks run in a fixed order, callback first, because later errors are reported by
// redirecting to that callback.
void patPage(Context& context, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("callback_uri")) {
    listPATs(context, req, res);
    return;
  }
  // Filled by position, and all four members are strings, so the order must follow the Approval
  // struct: callback, client, challenge, state. A swap would still compile.
  Approval approval{req.get_param_value("callback_uri"), req.get_param_value("client_id"),
                    req.get_param_value("code_challenge"), req.get_param_value("state")};
  // Never redirect to an address that is not the user's own machine, not even with an error.
  if (!isLoopbackCallback(approval.callbackURI)) {
    sendPage(res, 400, "Invalid callback",
             "<p>callback_uri must be an http address on 127.0.0.1, localhost or [::1].</p>");
    return;
  }
  // Only the first problem found is reported. A missing code_challenge, for instance, hides a
  // wrong method until it is fixed.
  std::string problem;
  if (base::isBlank(approval.clientID)) {
    problem = "client_id is required";
  } else if (base::isBlank(approval.challenge)) {
    problem = "code_challenge is required";
  } else if (req.get_param_value("code_challenge_method") != "S256") {
    problem = "code_challenge_method must be S256";
  } else if (base::isBlank(approval.state)) {
    problem = "state is required";
  }
  if (!problem.empty()) {
    // The state is echoed even when it is blank and is itself the problem, so the client gets the
    // same set of parameters for each of these errors.
    redirect(
        res, approval.callbackURI,
        {{"error", "invalid_request"}, {"error_description", problem}, {"state", approval.state}});
    return;
  }
  // Comes after the checks, so automatic approval still refuses whatever the page would refuse. No
  // pending approval is stored on this path.
  if (context.autoApprove) {
    approve(context, res, approval);
    return;
  }
  // These three strings are made before addApproval, which takes the approval by move; reading its
  // members afterwards would give unspecified contents.
  std::string title = "Authorize " + approval.clientID;
  std::string client = htmlEscape(approval.clientID);
  std::string callback = htmlEscape(approval.callbackURI);
  std::string id = context.state.addApproval(std::move(approval));
  // Each button is its own form carrying the approval id in a hidden field, which answer reads as
  // "request". The action word is both the last path segment and the button's element id, so it
  // has to match the routes in installPortal.
  auto button = [&](const char* action, const char* label) {
    return std::string("<form method=\"post\" action=\"") + oauthPath + "/pats/" + action +
           "\"><input type=\"hidden\" name=\"request\" value=\"" + id +
           "\"><button type=\"submit\" id=\"" + action + "\">" + label + "</button></form>";
  };
  sendPage(res, 200, title,
           "<p>The application <strong>" + client +
               "</strong> asks for a personal access token. It will be delivered to <code>" +
               callback + "</code>.</p>" + button("approve", "Approve") + button("deny", "Deny"));
}

// Both buttons end here. takeApproval removes the entry as it returns it, so a second click, or
// Deny after Approve, gets the 400 page instead of another redirect.
void answer(Context& context, const httplib::Request& req, httplib::Response& res, bool approved) {
  auto approval = context.state.takeApproval(req.get_param_value("request"));
  if (!approval) {
    sendPage(res, 400, "Unknown request",
             "<p>This request is unknown, has expired or was already answered.</p>");
    return;
  }
  if (approved) {
    approve(context, res, *approval);
  } else {
    redirect(res, approval->callbackURI,
             {{"error", "access_denied"},
              {"error_description", "User denied"},
              {"state", approval->state}});
  }
}

void sendJSON(httplib::Response& res, int status, const base::JSONValue& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(base::writeCompactJSON(value), "application/json");
}

// Trades a delivery code and its verifier for a token. Form errors are answered before the state
// is touched, so a malformed request does not use up the code.
void exchange(Context& context, const httplib::Request& req, httplib::Response& res) {
  auto fail = [&](const std::string& error, const std::string& description) {
    sendJSON(res, 400, base::JSONObject{{"error", error}, {"error_description", description}});
  };
  // Lower-casing and matching only the start accepts values such as "Application/JSON;
  // charset=utf-8".
  if (!base::startsWith(base::toLowerASCII(req.get_header_value("Content-Type")),
                        "application/json")) {
    fail("invalid_request", "Content-Type must be application/json");
    return;
  }
  auto body = base::parseJSON(req.body);
  // Both pointers refer into body, which has to stay alive until the exchange call below. A body
  // that fails to parse leaves them null and gets the same answer as missing members.
  const std::string* verifier = body ? body->findString("code_verifier") : nullptr;
  const std::string* code = body ? body->findString("delivery_code") : nullptr;
  if (verifier == nullptr || code == nullptr || verifier->empty() || code->empty()) {
    fail("invalid_request", "code_verifier and delivery_code must be non-empty strings");
    return;
  }
  auto outcome = context.state.exchange(*code, *verifier);
  // The state's own error word and description are passed on unchanged, with status 400 for each
  // kind of failure.
  if (auto* failure = std::get_if<ExchangeFailure>(&outcome)) {
    fail(failure->error, failure->description);
    return;
  }
  const auto& pat = std::get<IssuedPAT>(outcome);
  sendJSON(res, 201,
           base::JSONObject{
               {"data", base::JSONObject{{"client_id", pat.clientID}, {"token", pat.token}}}});
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server they are installed
// on.
void installPortal(httplib::Server& server, Context& context) {
  // Wraps a handler so that its request is recorded first. Requests that the handler goes on to
  // refuse therefore show up in the recorded list too.
  auto recorded = [&context](auto handler) {
    return [&context, handler](const httplib::Request& req, httplib::Response& res) {
      context.state.recordRequest(describeRequest(req));
      handler(context, req, res);
    };
  };
  std::string base = oauthPath;
  server.Get(base + "/pats", recorded(patPage));
  auto approveHandler = recorded(
      [](Context& c, const httplib::Request& q, httplib::Response& s) { answer(c, q, s, true); });
  auto denyHandler = recorded(
      [](Context& c, const httplib::Request& q, httplib::Response& s) { answer(c, q, s, false); });
  // Forms post; scripts may prefer a plain GET.
  server.Get(base + "/pats/approve", approveHandler);
  server.Post(base + "/pats/approve", approveHandler);
  server.Get(base + "/pats/deny", denyHandler);
  server.Post(base + "/pats/deny", denyHandler);
  server.Post(base + "/v1/pats/exchange", recorded(exchange));
}

}  // namespace nimbrel::sandbox

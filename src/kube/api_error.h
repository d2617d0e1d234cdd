#pragma once

#include "common/error.h"
#include "kube/rest_transport.h"

namespace brev {

// The error for a non-2xx answer: the Status object's message with its
// reason as the kind ("NotFound"), so `namespaces "x" not found` reaches the
// caller word for word. Answers that carry no Status get the API server
// client's usual texts and a reason derived from the HTTP status.
Error ApiErrorFromResponse(const RestRequest& request, const RestResponse& response);

// True when `err` (or a cause) is the cluster's "not found" answer.
bool IsNotFound(const Error& err);

}  // namespace brev

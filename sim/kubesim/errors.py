"""API errors carried as the Status objects a real API server answers with."""

REASONS = {
    400: "BadRequest",
    401: "Unauthorized",
    403: "Forbidden",
    404: "NotFound",
    405: "MethodNotAllowed",
    406: "NotAcceptable",
    409: "Conflict",
    410: "Expired",
    415: "UnsupportedMediaType",
    422: "Invalid",
    429: "TooManyRequests",
    500: "InternalError",
    503: "ServiceUnavailable",
    504: "Timeout",
}


class APIError(Exception):
    def __init__(self, code, message, reason=None, details=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.reason = reason if reason is not None else REASONS.get(code, "")
        self.details = details

    def status(self):
        s = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
             "message": self.message}
        if self.reason:
            s["reason"] = self.reason
        if self.details is not None:
            s["details"] = self.details
        s["code"] = self.code
        return s


def _details(rt, name):
    d = {"name": name}
    if rt.group:
        d["group"] = rt.group
    d["kind"] = rt.plural
    return d


def not_found(rt, name):
    return APIError(404, '%s "%s" not found' % (rt.qualified(), name), "NotFound", _details(rt, name))


def already_exists(rt, name):
    return APIError(409, '%s "%s" already exists' % (rt.qualified(), name), "AlreadyExists",
                    _details(rt, name))


def conflict(rt, name):
    return APIError(
        409,
        'Operation cannot be fulfilled on %s "%s": the object has been modified; please apply '
        'your changes to the latest version and try again' % (rt.qualified(), name),
        "Conflict", _details(rt, name))


def invalid(rt, name, causes):
    """causes: [(field, message)]; the message joins them as a real server does."""
    text = "; ".join("%s: %s" % (f, m) for f, m in causes)
    if len(causes) > 1:
        text = "[" + ", ".join("%s: %s" % (f, m) for f, m in causes) + "]"
    d = _details(rt, name)
    d["kind"] = rt.kind
    d["causes"] = [{"reason": "FieldValueInvalid", "message": m, "field": f} for f, m in causes]
    return APIError(422, '%s "%s" is invalid: %s' % (rt.group_kind(), name, text), "Invalid", d)


def forbidden(rt, name, why):
    return APIError(403, '%s "%s" is forbidden: %s' % (rt.qualified(), name, why), "Forbidden",
                    _details(rt, name))


def bad_request(message):
    return APIError(400, message, "BadRequest")


def resource_not_found():
    return APIError(404, "the server could not find the requested resource", "NotFound",
                    {"causes": [{"reason": "UnexpectedServerResponse",
                                 "message": "404 page not found"}]})


def method_not_allowed(verb, rt):
    return APIError(405, "the server does not allow this method on the requested resource",
                    "MethodNotAllowed", _details(rt, ""))

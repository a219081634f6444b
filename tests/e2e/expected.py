"""The connector's own texts, as the end-to-end tests and the soak expect them.

Messages, interface labels, the mode string and the start line that the
connector writes, each held once here, so that a changed text is changed in
one place on the checking side too. A text the connector builds from a value
(a name, a limit, a port) is a function of that value.
"""

MODE = "new-issue-draft-only-v9-login-sync"


def start_line(port):
    """The one line the server prints when it listens."""
    return f"Gadri Nadiro connector listening on http://127.0.0.1:{port} (new-issue draft only)\n"


# -- cookie pushes
COOKIE_STORED = "Nadiro 登录状态已同步到本机连接器"
COOKIE_PREFIX = "无法同步 Nadiro 登录状态："  # before the reason of a refused push


# -- failures of the service's calls
NOT_JSON = "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie"
LOGIN_LOST = "Nadiro 登录状态失效"
COOKIE_REFUSED = "Nadiro 拒绝 Cookie"  # a refusal of the cookie that gives no reason of its own


def failure_message(interface, status, message):
    """The message of a failure reply, composed from its error object."""
    return f"{interface} 失败（HTTP {status}）：{message}"


# -- the interfaces that failures name
HEALTH_LIST = "GET /health → Nadiro /legal/new-issue/list"
DRAFT_LIST = "Nadiro /legal/new-issue/list"
DRAFT_DETAIL = "Nadiro /legal/new-issue/detail"
NEW_DRAFT = "读取新草稿"  # the read of a draft right after creating it
CREATE_DRAFT = "创建专辑"
UPDATE_DRAFT = "保存授权信息"


def artist_search(name):
    return f"艺人查询（{name}）"


# -- drafts and draft jobs
MISSING_SONG_OR_ARTIST = "缺少歌名或艺人"
MISSING_REQUEST_ID = "缺少 requestId 参数"
EXPIRED = "requestId 不存在或已过期"  # a job never started, or pushed out of the finished entries


def busy(max_running_jobs):
    """The refusal of a draft job while the connector already runs its bound of them."""
    return f"已有 {max_running_jobs} 个草稿任务正在进行，请等其中一个完成后再提交"


# -- other requests
NOT_FOUND = "Not found"

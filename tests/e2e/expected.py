"""The connector's own texts, as the end-to-end tests and the soak expect them.

Messages, interface labels, the mode string and the start line that the
connector, the instrumental draft tool and the packages write, each held once
here, so that a changed text is changed in one place on the checking side too.
A text the connector builds from a value (a name, a limit, a port) is a
function of that value; a line a test matches by pattern has its pattern made
from that function.

Texts of the stand-in service (a refusal's message that the connector passes
on) and the tests' own inputs (titles, artists, file names) stay with the test
that sets them up.
"""

import re


def _pattern(compose, *groups, flags=0):
    """The whole-line pattern of the text `compose` writes, with `groups` (regular
    expressions) in place of its values."""
    marks = [f"\x00{n}\x00" for n in range(len(groups))]
    text = re.escape(compose(*marks))
    for mark, group in zip(marks, groups):
        text = text.replace(re.escape(mark), group, 1)
    return re.compile(f"^{text}$", flags)


# -- the mode, the default and health replies, the start line
MODE = "new-issue-draft-only-v9-login-sync"


def health_reply(connected=None):
    """The body of a served health reply: the default route's without `connected`,
    GET /health's with it (True: Nadiro answered)."""
    if connected is None:
        return {"ok": True, "mode": MODE}
    return {"ok": True, "nadiroConnected": connected, "mode": MODE}


def start_line(port):
    """The one line the server prints when it listens."""
    return f"Gadri Nadiro connector listening on http://127.0.0.1:{port} (new-issue draft only)\n"


# The name that the menu entries of the packages and the installer show.
PRODUCT_NAME = "Gadri Nadiro 连接器"


# -- who may ask
FOREIGN_HOST = "只接受发往 127.0.0.1 或 localhost 的本机请求"
FOREIGN_PEER = "只接受本机当前用户的程序发来的请求"  # a program of another local user
NOT_FOUND = "Not found"


# -- cookie pushes
COOKIE_STORED = "Nadiro 登录状态已同步到本机连接器"
COOKIE_PREFIX = "无法同步 Nadiro 登录状态："  # before the reason of a refused push
NOT_FROM_EXTENSION = "只接受 Gadri 登录同步扩展的本机请求"
COOKIE_LENGTH_INVALID = "Cookie 数据长度无效"
COOKIE_FORM_INVALID = "Cookie 格式无效"
LENGTH_NOT_INTEGER = "Content-Length 不是整数"
BODY_INCOMPLETE = "请求数据不完整"  # the body ended before its declared length


def cookie_refused(reason):
    """The message of a refused push."""
    return COOKIE_PREFIX + reason


def extension_not_listed(extension_id):
    return f"扩展 {extension_id} 未列入 allowed_extension_ids"


# -- what a request may carry
NOT_MULTIPART = "请求必须是 multipart/form-data"
LENGTH_INVALID = "Content-Length 无效"
BODY_EMPTY = "请求体为空"
UPLOAD_TOO_LARGE = "上传文件总大小超过 1 GB 限制"


def too_deep(limit):
    """JSON nested past the reader's bound of `limit` levels."""
    return f"JSON 嵌套超过 {limit} 层"


# -- failures of the service's calls
NOT_JSON = "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie"
LOGIN_LOST = "Nadiro 登录状态失效"
COOKIE_REFUSED = "Nadiro 拒绝 Cookie"  # a refusal of the cookie that gives no reason of its own
NO_CSRF_TOKEN = "无法取得 Nadiro CSRF 校验值；请重新登录后导出新的 Cookie。"
UNKNOWN_ERROR = "未知错误"  # a refusal that gives no message


def failure_message(interface, status, message):
    """The message of a failure reply, composed from its error object."""
    return f"{interface} 失败（HTTP {status}）：{message}"


# A failure message, split into interface, status and what went wrong.
FAILURE_TEXT = _pattern(failure_message, "(.*)", r"(\d+)", "(.*)", flags=re.S)


def unreachable(url):
    """The start of a transport failure; what went wrong follows it."""
    return f"无法连接 {url}"


def out_of_time(url, seconds):
    """A call that ran past its whole-call limit."""
    return f"{unreachable(url)}：整个请求超过 {seconds} 秒上限，已中止"


def http_status_error(status, reason, url):
    """A service reply of an error status."""
    kind = "Client Error" if status < 500 else "Server Error"
    return f"{status} {kind}: {reason} for url: {url}"


def reply_too_large(url, mib):
    return f"来自 {url} 的回复超过 {mib} MiB 上限，已停止接收"


def cookie_file_too_large(path, kib):
    return f"Cookie 文件 {path} 超过 {kib} KiB 上限，不是有效的 Cookie"


def redirect_to_other_host(target):
    """The part of a refused redirect's message that names where it led."""
    return f"指向其他主机 {target}"


def redirect_to_plain_http(target):
    """The part of a refused redirect's message that names where it led."""
    return f"指向非 https 地址 {target}"


# -- the interfaces that failures name
HEALTH_ROUTE = "GET /health"
DRAFTS_ROUTE = "POST /drafts"
ARTIST_SEARCH_ROUTE = "GET /artist-search"
DRAFT_LIST = "Nadiro /legal/new-issue/list"
HEALTH_LIST = f"{HEALTH_ROUTE} → {DRAFT_LIST}"
DRAFT_DETAIL = "Nadiro /legal/new-issue/detail"
NEW_DRAFT = "读取新草稿"  # the read of a draft right after creating it
CREATE_DRAFT = "创建专辑"
UPDATE_DRAFT = "保存授权信息"
TOOL_CREATE = "POST /legal/albumsApi"  # the tool's one write


def artist_search(name):
    return f"艺人查询（{name}）"


# -- artist searches
MISSING_ARTIST_NAME = "缺少艺人名称"


# -- materials: upload token, object store, registration
NO_STORAGE_ACCOUNT = "未配置 storage_account_id，无法确定对象存储桶"
NO_OBJECT_STORE_DOMAIN = "未配置对象存储域名（设置文件中的 object_store_domain）"
REPLY_NOT_JSON = "响应不是 JSON，请重新登录并更新 Cookie"  # of the token and registration calls
REGISTRATION_WITHOUT_FILE_ID = "Nadiro 文件登记回复缺少 data.file_id"


def token_refused(message):
    return f"无法申请 Nadiro 上传凭证：{message}"


def token_not_json(status):
    return f"Nadiro 获取上传授权失败（HTTP {status}）：{REPLY_NOT_JSON}"


def token_reply_lacks(path):
    return f"Nadiro 上传凭证回复缺少 {path}"


def token_reply_not_text(path):
    return f"Nadiro 上传凭证回复中的 {path} 不是文本"


def store_failed(name, detail, status=None):
    """An object upload of the file `name` that failed: with the store's status
    when it answered, without it when it could not be reached."""
    if status is None:
        return f"对象存储上传失败（{name}）：{detail}"
    return f"对象存储上传失败（{name}，HTTP {status}）：{detail}"


def registration_refused(name, message):
    return f"Nadiro 文件登记失败（{name}）：{message}"


def registration_not_json(status):
    return f"Nadiro 文件登记失败（HTTP {status}）：{REPLY_NOT_JSON}"


def file_id_not_integer(value):
    """`value` as the reply wrote it, in JSON."""
    return f"Nadiro 文件登记回复中的 file_id 不是整数：{value}"


# -- drafts
MISSING_SONG_OR_ARTIST = "缺少歌名或艺人"
DRAFT_REFUSED = "Nadiro 拒绝保存草稿"  # a refused creation that gives no message
NO_SONGS = "歌曲列表为空"
DRAFT_MISSING = "草稿不存在或无权查看"


def missing_files(role):
    return f"缺少{role}文件"


def audio_count_mismatch(declared, names):
    """A form that declares `declared` audio files and carries those of `names`."""
    return (f"音频数量不一致：Gadri 声明 {declared} 首，但连接器实际收到 {len(names)} 首（{'、'.join(names)}）。"
            "请重新选择整个素材文件夹后再保存。")


def artist_unconfirmed(name):
    return f"所属艺人“{name}”尚未确认。请回 Gadri 选择正确的 Nadiro 艺人后重试。"


def lyrics_too_large(name):
    return f"歌词文件 {name} 超过 1 MiB 上限"


def not_listed(album_id):
    """A draft that was written but is not in the list of drafts to submit."""
    return f"草稿未出现在待提交列表（album_id={album_id}）"


def detail_read_failed(reason, album_id):
    """The read-back's read of the draft itself failed."""
    return f"草稿详情验收失败：{reason}（album_id={album_id}）"


def readback_failed(album_id, *differences):
    """The read-back found the draft other than written: every difference, in order."""
    return f"授权信息回读验收失败（album_id={album_id}）：" + "；".join(differences)


# The differences a read-back names: what the draft holds, and what was written where it tells.
def song_count(got, want):
    return f"歌曲数={got}，预期={want}"


def pay_mode(got):
    return f"付费模式={got}"


def planner(got):
    return f"策划={got}"


def label_id(got):
    return f"发行口={got}"


def album_language(got, want):
    return f"专辑语言={got}，预期={want}"


def song_names(*mismatches):
    """Songs whose name or version differ: (position, name, version, written name, written version)."""
    return "歌曲名/版本错配：" + "；".join(f"第{n}首={name}（{version}），预期={want_name}（{want_version}）"
                                          for n, name, version, want_name, want_version in mismatches)


# -- draft jobs
MISSING_REQUEST_ID = "缺少 requestId 参数"
EXPIRED = "requestId 不存在或已过期"  # a job never started, or pushed out of the finished entries


def request_id_too_long(max_chars):
    return f"requestId 超过 {max_chars} 个字符"


def busy(max_running_jobs):
    """The refusal of a draft job while the connector already runs its bound of them."""
    return f"已有 {max_running_jobs} 个草稿任务正在进行，请等其中一个完成后再提交"


# -- the stages of a draft, as its observer hears them
CONNECTING = "正在连接 Nadiro"
CREATING = "正在创建草稿"
WRITING_DETAILS = "正在写入详细信息"
READING_BACK = "正在回读核对"
CHECKING_LIST = "正在检查待提交列表"


def uploading_audio(item, items, name):
    return f"正在上传音频 {item}/{items}：{name}"


def uploading_cover(name):
    return f"正在上传封面：{name}"


def uploading_contract(name):
    return f"正在上传合同：{name}"


# -- the instrumental draft tool
USAGE = "用法："  # the heading of its help
ARGUMENT_NOT_JSON = "命令行参数不是 JSON："  # before the reader's reason
ARGUMENT_NOT_OBJECT = "命令行参数不是 JSON 对象（应为按物料角色给出的文件编号）"


def tool_failure_line(message):
    """The line the tool ends a failed run with, on its error stream."""
    return f"nadiro_create_instrumental_draft: {message}\n"


def invalid_argument(reason):
    return f"命令行参数无效：{reason}"


def missing_material(path):
    return f"缺少物料：{path}"


def registered(role, file_id):
    """The line for a material uploaded and registered."""
    return f"已上传并登记：{role}（file_id={file_id}）"


def trace_saved(path):
    return f"诊断轨迹已保存：{path}"


def upload_progress(role, sent_mib, total_mib, percent):
    """One state of an upload's progress line on a terminal."""
    return f"上传 {role}：{sent_mib} / {total_mib} MiB（{percent}%）"


REGISTERED_LINE = _pattern(registered, r"(\w+)", r"(\d+)")
TRACE_SAVED_LINE = _pattern(trace_saved, r"(logs/nadiro-draft-traces/create-\d{8}-\d{6}\.json)")
UPLOAD_PROGRESS_LINE = _pattern(upload_progress, r"(\w+)", r"(\d+\.\d)", r"(\d+\.\d)", r"(\d+)")

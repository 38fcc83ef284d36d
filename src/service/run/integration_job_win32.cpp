#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <openssl/evp.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "common/format.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "service/run/integration_job.h"

namespace vorlo::service {
namespace {

// The message a job's completion port gets once no process is left in it.
constexpr DWORD kJobEmpty = JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;

// The pause between two looks at a job that has no completion port here.
constexpr std::chrono::milliseconds kLookStep{10};

Error windowsError(std::string_view action) {
  const DWORD code = ::GetLastError();
  return Error(std::string(action) + ": " + platform::windowsErrorText(code));
}

// The owner of one handle; closes it when it goes away.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The job's own rights: only SYSTEM and Administrators may open it, so no
// integration can open its job to lift its limits or leave it.
class JobSecurity {
 public:
  JobSecurity() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~JobSecurity() { ::LocalFree(descriptor_); }
  JobSecurity(const JobSecurity&) = delete;
  JobSecurity& operator=(const JobSecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() {
    return descriptor_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info,
                              sizeof info, nullptr);
  return info;
}

std::vector<unsigned long> idsInJob(HANDLE job) {
  // Room for many processes; a job with more reports the first ones.
  constexpr std::size_t kMost = 1024;
  std::vector<std::byte> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                kMost * sizeof(ULONG_PTR));
  auto* list =
      reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buffer.size()),
                                   nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    return {};
  }
  std::vector<unsigned long> ids;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    ids.push_back(static_cast<unsigned long>(list->ProcessIdList[i]));
  }
  return ids;
}

// Waits up to `bound` for the job to hold no process: for its completion
// port's message when it has one, else by looking at it.
bool waitEmpty(HANDLE job, HANDLE port, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (accounting(job).ActiveProcesses != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (port != nullptr) {
      DWORD message = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED detail = nullptr;
      if (!::GetQueuedCompletionStatus(port, &message, &key, &detail,
                                       static_cast<DWORD>(left.count()))) {
        continue;
      }
      if (message == kJobEmpty) return true;
    } else {
      std::this_thread::sleep_for(std::min(left, kLookStep));
    }
  }
  return true;
}

// Asks the processes `ids` to end: WM_CLOSE to their top-level windows,
// WM_QUIT to their threads (those without a message queue ignore it).
void askToEnd(const std::vector<unsigned long>& ids) {
  struct Asked {
    const std::vector<unsigned long>* ids;
  } asked{&ids};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        const auto* of = reinterpret_cast<const Asked*>(data);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (std::find(of->ids->begin(), of->ids->end(), pid) !=
            of->ids->end()) {
          ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&asked));
  const Owned threads(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!threads.valid()) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(threads.get(), &entry); more;
       more = ::Thread32Next(threads.get(), &entry)) {
    if (std::find(ids.begin(), ids.end(), entry.th32OwnerProcessID) !=
        ids.end()) {
      ::PostThreadMessageW(entry.th32ThreadID, WM_QUIT, 0, 0);
    }
  }
}

// The environment block of a program: the system folders as PATH, the
// system root (which Windows' own libraries need) and the home folder.
std::wstring environmentFor(const std::filesystem::path& home) {
  std::wstring root(MAX_PATH, L'\0');
  root.resize(::GetSystemWindowsDirectoryW(root.data(), MAX_PATH));
  const std::wstring homeText = home.wstring();
  std::wstring block;
  for (const std::wstring& entry :
       {L"HOME=" + homeText, L"PATH=" + root + L"\\system32;" + root,
        L"SystemRoot=" + root, L"TEMP=" + homeText, L"TMP=" + homeText,
        L"USERPROFILE=" + homeText, L"windir=" + root}) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Windows' weight (1..9, 5 by default) for a weight of 1..10000 (100 by
// default).
DWORD windowsWeight(unsigned weight) {
  return std::clamp<DWORD>((weight * 5 + 50) / 100, 1, 9);
}

Status applyLimits(HANDLE job, const JobLimits& limits) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  extended.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
      JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (limits.processes) {
    extended.BasicLimitInformation.LimitFlags |=
        JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    extended.BasicLimitInformation.ActiveProcessLimit = *limits.processes;
  }
  if (limits.memoryBytes) {
    extended.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    extended.JobMemoryLimit = static_cast<SIZE_T>(*limits.memoryBytes);
  }
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                 &extended, sizeof extended)) {
    return fail(windowsError("limiting the job"));
  }
  if (limits.cpuWeight) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE |
                        JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED;
    rate.Weight = windowsWeight(*limits.cpuWeight);
    if (!::SetInformationJobObject(job, JobObjectCpuRateControlInformation,
                                   &rate, sizeof rate)) {
      return fail(windowsError("setting the job's processor weight"));
    }
  }
  return {};
}

// The SID of the text `text` ("S-1-..."); freed with LocalFree.
PSID sidOf(const std::string& text) {
  PSID sid = nullptr;
  ::ConvertStringSidToSidW(platform::wideFromUtf8(text).c_str(), &sid);
  return sid;
}

// Frees a SID made by sidOf when it goes away.
struct SidOwner {
  PSID sid;
  explicit SidOwner(const std::string& text) : sid(sidOf(text)) {}
  ~SidOwner() { ::LocalFree(sid); }
  SidOwner(const SidOwner&) = delete;
  SidOwner& operator=(const SidOwner&) = delete;
};

// The well-known SIDs of the integration's token.
constexpr std::string_view kSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr std::string_view kEveryone = "S-1-1-0";
constexpr std::string_view kUsers = "S-1-5-32-545";
constexpr std::string_view kAuthenticatedUsers = "S-1-5-11";
constexpr std::string_view kRestrictedCode = "S-1-5-12";

// A DACL of the `grants` (a SID and its rights each); freed with LocalFree.
Result<PACL> daclOf(const std::vector<std::pair<PSID, DWORD>>& grants) {
  std::vector<EXPLICIT_ACCESSW> entries(grants.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    entries[i].grfAccessPermissions = grants[i].second;
    entries[i].grfAccessMode = GRANT_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(grants[i].first);
  }
  PACL dacl = nullptr;
  const DWORD code = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()),
                                        entries.data(), nullptr, &dacl);
  if (code != ERROR_SUCCESS) {
    ::SetLastError(code);
    return fail(windowsError("making the integration's rights"));
  }
  return dacl;
}

// Sets the default DACL of the integration's token `token`: the rights of
// what its program makes without rights of its own, its process and threads
// among them, and of the program's token itself, which Windows' own
// libraries read. SYSTEM has all rights, for the service, which runs as
// SYSTEM, must wait on, query and end the program; the program's own
// enabled-SID check passes through SYSTEM too. Administrators may read, to
// look at the program as in the default DACL of the service's own token.
// The integration's SID has all rights, for it is the only one of the
// token's restricting SIDs these entries grant: without it the program
// could not open its own process, threads or token.
Status setDefaultDacl(HANDLE token, PSID integration) {
  const SidOwner system{std::string(kSystem)};
  const SidOwner administrators{std::string(kAdministrators)};
  if (system.sid == nullptr || administrators.sid == nullptr) {
    return fail(windowsError("making the integration's rights"));
  }
  auto dacl = daclOf(
      {{system.sid, GENERIC_ALL},
       {administrators.sid, GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL},
       {integration, GENERIC_ALL}});
  if (!dacl) return fail(dacl.error());
  TOKEN_DEFAULT_DACL defaultDacl{*dacl};
  const BOOL set = ::SetTokenInformation(token, TokenDefaultDacl, &defaultDacl,
                                         sizeof defaultDacl);
  const DWORD code = ::GetLastError();
  ::LocalFree(*dacl);
  if (!set) {
    ::SetLastError(code);
    return fail(windowsError("setting the integration's default rights"));
  }
  return {};
}

}  // namespace

// The service's token restricted for the integration `name` (see the
// header).
//
// Every access of a restricted token passes two checks, and is granted only
// the rights both grant: one against the token's enabled SIDs, one against
// its restricting SIDs.
// - Enabled: the service's own user (SYSTEM) and groups, as they are but
//   for Administrators, which may only deny. So this check passes
//   wherever SYSTEM is granted: the system's files and keys, and the
//   service's root too. It does not confine; it only keeps the program
//   from what is granted to Administrators alone.
// - Restricting: the integration's own SID and the groups through which
//   Windows grants every program what it needs to run. This check confines:
//   only the integration's own folders grant its SID; another
//   integration's folders and the root (SYSTEM and Administrators only)
//   grant none of these SIDs, so they are refused. Users passes the files
//   and folders of %SystemRoot%\System32 (the libraries a program loads
//   beyond the known ones, the socket providers among them) and the keys of
//   HKLM\SOFTWARE and HKLM\SYSTEM they read, which grant neither Everyone
//   nor Authenticated Users; Everyone passes named objects and devices, the
//   socket driver's among them; Authenticated Users some system keys and
//   the endpoints of some system services; RESTRICTED what Windows grants
//   its own restricted processes.
// The token's user stays SYSTEM by name, but it reaches nothing its
// restricting SIDs are not granted, which is what confines it, as Windows'
// own restricted processes are confined.
// Privileges: none but SeChangeNotifyPrivilege, which lets the program pass
// through the folders above its own (the root grants it nothing).
Result<TokenHandle> integrationToken(const std::string& name) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY |
                              TOKEN_ADJUST_DEFAULT,
                          &own)) {
    return fail(windowsError("opening the service's token"));
  }
  const Owned token(own);
  const SidOwner integration(integrationSid(name));
  const SidOwner administrators{std::string(kAdministrators)};
  const SidOwner everyone{std::string(kEveryone)};
  const SidOwner users{std::string(kUsers)};
  const SidOwner authenticated{std::string(kAuthenticatedUsers)};
  const SidOwner restrictedCode{std::string(kRestrictedCode)};
  for (const SidOwner* sid : {&integration, &administrators, &everyone, &users,
                              &authenticated, &restrictedCode}) {
    if (sid->sid == nullptr) {
      return fail(windowsError("making the integration's identity"));
    }
  }
  SID_AND_ATTRIBUTES denyOnly[] = {{administrators.sid, 0}};
  SID_AND_ATTRIBUTES restricting[] = {{integration.sid, 0},
                                      {everyone.sid, 0},
                                      {users.sid, 0},
                                      {authenticated.sid, 0},
                                      {restrictedCode.sid, 0}};
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(token.get(), DISABLE_MAX_PRIVILEGE,
                               static_cast<DWORD>(std::size(denyOnly)),
                               denyOnly, 0, nullptr,
                               static_cast<DWORD>(std::size(restricting)),
                               restricting, &restricted)) {
    return fail(windowsError("restricting the integration's token"));
  }
  TokenHandle made(restricted);
  if (auto dacl = setDefaultDacl(made.get(), integration.sid); !dacl) {
    return fail(dacl.error());
  }
  return made;
}

void HandleCloser::operator()(void* handle) const { ::CloseHandle(handle); }

namespace {

// A handle on the NUL device that a child may inherit.
Owned inheritableNul() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Owned(::CreateFileW(L"NUL", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
}

}  // namespace

std::wstring jobName(const std::string& name) {
  return L"Local\\vorlo-integration-" + platform::wideFromUtf8(name);
}

std::string integrationSid(const std::string& name) {
  return serviceSid("installer-service-" + name);
}

std::string serviceSid(const std::string& name) {
  // As Windows derives a service's SID: SHA-1 of the upper-case UTF-16LE
  // service name, its five words after S-1-5-80.
  std::wstring account = platform::wideFromUtf8(name);
  ::CharUpperBuffW(account.data(), static_cast<DWORD>(account.size()));
  std::string bytes;
  for (const wchar_t unit : account) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(),
             nullptr);
  std::string sid = "S-1-5-80";
  for (std::size_t word = 0; word < 5; ++word) {
    const std::uint32_t value =
        static_cast<std::uint32_t>(digest[word * 4]) |
        static_cast<std::uint32_t>(digest[word * 4 + 1]) << 8 |
        static_cast<std::uint32_t>(digest[word * 4 + 2]) << 16 |
        static_cast<std::uint32_t>(digest[word * 4 + 3]) << 24;
    sid += "-" + std::to_string(value);
  }
  return sid;
}

IntegrationJob::IntegrationJob(void* job, void* port, void* process,
                               unsigned long pid, platform::UniqueFd output)
    : job_(job),
      port_(port),
      process_(process),
      pid_(pid),
      output_(std::move(output)) {}

IntegrationJob::IntegrationJob(IntegrationJob&& other) noexcept
    : job_(std::exchange(other.job_, nullptr)),
      port_(std::exchange(other.port_, nullptr)),
      process_(std::exchange(other.process_, nullptr)),
      pid_(other.pid_),
      output_(std::move(other.output_)) {}

IntegrationJob& IntegrationJob::operator=(IntegrationJob&& other) noexcept {
  if (this != &other) {
    close();
    job_ = std::exchange(other.job_, nullptr);
    port_ = std::exchange(other.port_, nullptr);
    process_ = std::exchange(other.process_, nullptr);
    pid_ = other.pid_;
    output_ = std::move(other.output_);
  }
  return *this;
}

IntegrationJob::~IntegrationJob() { close(); }

void IntegrationJob::close() {
  for (void* handle : {job_, port_, process_}) {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  job_ = port_ = process_ = nullptr;
}

platform::UniqueFd IntegrationJob::takeOutput() { return std::move(output_); }

bool IntegrationJob::programRunning() const {
  return process_ != nullptr &&
         ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<unsigned long> IntegrationJob::exitCode() const {
  DWORD code = 0;
  if (programRunning() || !::GetExitCodeProcess(process_, &code)) {
    return std::nullopt;
  }
  return code;
}

std::vector<unsigned long> IntegrationJob::processIds() const {
  return idsInJob(job_);
}

bool IntegrationJob::stop(const JobEndTimes& times) {
  askToEnd(idsInJob(job_));
  if (waitEmpty(job_, port_, times.grace)) return true;
  ::TerminateJobObject(job_, 1);
  return waitEmpty(job_, port_, times.afterEnd);
}

// How often, and how far apart in milliseconds, a new job is asked for while
// the name is still an earlier job's.
constexpr int kFreshJobTries = 20;
constexpr DWORD kFreshJobPause = 50;

Result<IntegrationJob> IntegrationJob::start(const JobStart& start) {
  const std::wstring name = jobName(start.name);
  JobSecurity security;
  Owned job(::CreateJobObjectW(security.attributes(), name.c_str()));
  if (!job.valid()) return fail(windowsError("creating the job " + start.name));
  // A job of that name left by an earlier run of the service: what runs in it
  // ends first. Windows takes no process into a job that was ended, so a new
  // job is made once the name is free; it is taken until the last handle on
  // the old job goes, which for a service that has just ended is a moment.
  // A job still held open after that is used as it is.
  for (int tries = 0; ::GetLastError() == ERROR_ALREADY_EXISTS; ++tries) {
    ::TerminateJobObject(job.get(), 1);
    if (!waitEmpty(job.get(), nullptr, JobEndTimes{}.afterEnd)) {
      return fail(errorf("the earlier job of %s does not end", {start.name}));
    }
    if (tries == kFreshJobTries) break;
    job.reset();
    ::Sleep(kFreshJobPause);
    job.reset(::CreateJobObjectW(security.attributes(), name.c_str()));
    if (!job.valid()) {
      return fail(windowsError("creating the job " + start.name));
    }
  }
  if (auto limited = applyLimits(job.get(), start.limits); !limited) {
    return fail(limited.error());
  }
  Owned port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job.get(), port.get()};
  if (!port.valid() ||
      !::SetInformationJobObject(job.get(),
                                 JobObjectAssociateCompletionPortInformation,
                                 &association, sizeof association)) {
    // A job reused from an earlier run keeps the port that run gave it.
    port.reset();
  }

  // The pipe: its write end is inheritable, its read end stays here.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    return fail(windowsError("creating an output pipe"));
  }
  Owned reader(readEnd);
  const Owned writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  const Owned nul = inheritableNul();
  if (!nul.valid()) return fail(windowsError("opening NUL"));

  std::array<HANDLE, 2> passed{nul.get(), writer.get()};
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<std::byte> listBuffer(listSize);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return fail(windowsError("preparing the program's handles"));
  }
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } listEnd{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   passed.data(), sizeof passed, nullptr,
                                   nullptr)) {
    return fail(windowsError("preparing the program's handles"));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul.get();
  info.StartupInfo.hStdOutput = writer.get();
  info.StartupInfo.hStdError = writer.get();
  info.lpAttributeList = list;

  const std::wstring program = start.program.wstring();
  std::wstring commandLine = L"\"" + program + L"\"";
  std::wstring environment =
      environmentFor(start.home.empty() ? start.workingDir : start.home);
  const std::wstring directory = start.workingDir.wstring();
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW |
                      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION created{};
  BOOL started = FALSE;
  if (start.restricted) {
    auto token = integrationToken(start.name);
    if (!token) return fail(token.error());
    started = ::CreateProcessAsUserW(
        token->get(), program.c_str(), commandLine.data(), nullptr, nullptr,
        TRUE, flags, environment.data(), directory.c_str(), &info.StartupInfo,
        &created);
  } else {
    started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr,
                               nullptr, TRUE, flags, environment.data(),
                               directory.c_str(), &info.StartupInfo, &created);
  }
  if (!started) {
    return fail(
        windowsError("starting " + platform::pathToUtf8(start.program)));
  }
  Owned process(created.hProcess);
  const Owned thread(created.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const Error error = windowsError("putting the program in its job");
    ::TerminateProcess(process.get(), 1);
    return fail(error);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const Error error = windowsError("resuming the program");
    ::TerminateJobObject(job.get(), 1);
    return fail(error);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(reader.get()),
                                   _O_RDONLY | _O_BINARY);
  if (fd >= 0) reader.release();
  return IntegrationJob(job.release(), port.release(), process.release(),
                        created.dwProcessId, platform::UniqueFd(fd));
}

Result<bool> endLeftoverJob(const std::string& name,
                            std::chrono::milliseconds bound) {
  const Owned job(::OpenJobObjectW(JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY,
                                   FALSE, jobName(name).c_str()));
  if (!job.valid()) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return false;
    return fail(windowsError("opening the job of " + name));
  }
  if (!::TerminateJobObject(job.get(), 1)) {
    return fail(windowsError("ending the job of " + name));
  }
  if (!waitEmpty(job.get(), nullptr, bound)) {
    return fail(errorf("the job of %s does not end", {name}));
  }
  return true;
}

namespace {

// Adds to the rights of `path` the rights `access` for the identity of the
// integration `name`, passed on to what lies below as `inheritance` says.
// The check of the token's enabled SIDs passes there through SYSTEM; this
// grant is what lets the check of its restricting SIDs pass.
Status grantIntegration(const std::filesystem::path& folder,
                        const std::string& name, DWORD access,
                        DWORD inheritance) {
  const SidOwner integration(integrationSid(name));
  if (integration.sid == nullptr) {
    return fail(windowsError("making the integration's identity"));
  }
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = access;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = inheritance;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(integration.sid);
  std::wstring path = folder.wstring();
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &old, nullptr, &descriptor);
  PACL updated = nullptr;
  if (code == ERROR_SUCCESS) {
    code = ::SetEntriesInAclW(1, &grant, old, &updated);
  }
  if (code == ERROR_SUCCESS) {
    code = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   updated, nullptr);
  }
  ::LocalFree(updated);
  ::LocalFree(descriptor);
  if (code != ERROR_SUCCESS) {
    return fail(Error("granting " + name + " its rights on " +
                      platform::pathToUtf8(folder) + ": " +
                      platform::windowsErrorText(code)));
  }
  return {};
}

}  // namespace

Status grantIntegrationFolder(const std::filesystem::path& folder,
                              const std::string& name) {
  return grantIntegration(
      folder, name,
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE,
      SUB_CONTAINERS_AND_OBJECTS_INHERIT);
}

Status grantIntegrationProgram(const std::filesystem::path& folder,
                               const std::string& name) {
  return grantIntegration(folder, name,
                          FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
                          SUB_CONTAINERS_AND_OBJECTS_INHERIT);
}

Status grantIntegrationRead(const std::filesystem::path& file,
                            const std::string& name) {
  return grantIntegration(file, name, FILE_GENERIC_READ, NO_INHERITANCE);
}

}  // namespace vorlo::service

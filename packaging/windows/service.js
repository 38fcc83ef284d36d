// Custom actions of the Windows installer: the settings of the installer
// service. Deferred actions run as SYSTEM and see only CustomActionData.
//
// SettleSettings (immediate) settles the properties the service's command
// line is made of: STORE (the build store; default the root's "store"
// folder) and ALLOW_GROUP (a group whose members may call the service;
// default none), each taken from what the installed version remembered
// when not given. Both become arguments of the service, which runs as
// SYSTEM: a double quote, a percent sign (the service control manager
// expands %NAME% in the command line), a control character or a trailing
// backslash (it would escape the closing quote) could change which
// arguments it gets, and such a value fails the install. Trailing
// backslashes of STORE are dropped instead (\\srv\builds\ is \\srv\builds).
// It sets ServiceRootPath (%ProgramData%\Vorlo\installer-service) and the
// two parts of the launcher's command line, ServiceLauncherArguments and
// ServiceProgramArguments.
//
// CopyKeys takes "ROOT|SERVICE_CERT|SERVICE_KEY" and copies the given files
// into ROOT as cert.pem and key.pem, where the service reads them. The root
// has its rights (SYSTEM and Administrators alone) before this runs, and the
// copies inherit them. Each file is copied under a temporary name and then
// renamed, so that a launcher waiting for the files never reads half of one.
//
// WaitForStop takes the install folder and waits, after the service was told
// to stop, until the launcher and the service have ended: until neither
// program nor the lock the launcher holds while it runs is in use. Windows
// Installer's own wait ends when the service reports itself stopped, a
// moment before its process is gone, and Wine's does not wait at all; files
// still in use then stay behind after an uninstall (or wait for a restart),
// and a service still running when it is deleted is only marked for
// deletion, which makes the install of the newer version fail.

var IDOK = 1;
var IDABORT = 3;
var STOP_WAIT_MS = 60000;

function logLine(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = "Vorlo installer service: " + text;
  Session.Message(0x04000000, record);  // INSTALLMESSAGE_INFO
}

function failWith(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = "Vorlo installer service: " + text;
  Session.Message(0x01000000, record);  // INSTALLMESSAGE_ERROR
  return IDABORT;
}

// The reason VALUE cannot be an argument of the service, or "" when it can.
function argumentProblem(name, value) {
  if (/[\x00-\x1f\x7f"%]/.test(value))
    return name + " holds a double quote, a percent sign or a control character";
  if (/\\$/.test(value)) return name + " ends with a backslash";
  return "";
}

function quoted(text) { return "\"" + text + "\""; }

function SettleSettings() {
  var root = Session.Property("CommonAppDataFolder").replace(/\\+$/, "") +
      "\\Vorlo\\installer-service";
  var store = Session.Property("STORE") || Session.Property("REMEMBERED_STORE") ||
      root + "\\store";
  store = store.replace(/\\+$/, "");
  var group = Session.Property("ALLOW_GROUP") || Session.Property("REMEMBERED_ALLOW_GROUP");
  if (!store) return failWith("STORE is no folder");
  var problem = argumentProblem("STORE", store) || argumentProblem("ALLOW_GROUP", group) ||
      argumentProblem("the program data folder", root);
  if (problem) return failWith(problem);
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var files = ["SERVICE_CERT", "SERVICE_KEY"];
  for (var i = 0; i < files.length; ++i) {
    var file = Session.Property(files[i]);
    if (file && !fso.FileExists(file)) return failWith(files[i] + " " + file + " is no file");
  }

  var cert = root + "\\cert.pem";
  var key = root + "\\key.pem";
  Session.Property("STORE") = store;
  Session.Property("ALLOW_GROUP") = group;
  Session.Property("ServiceRootPath") = root;
  Session.Property("ServiceLauncherArguments") =
      "--private-dir " + quoted(root) +
      " --log-file " + quoted(root + "\\logs\\service.log") +
      " --staged " + quoted(root + "\\staged\\installer-service") +
      " --wait-for " + quoted(cert) + " --wait-for " + quoted(key);
  Session.Property("ServiceProgramArguments") =
      "--cert " + quoted(cert) + " --key " + quoted(key) + " --root " + quoted(root) +
      " --store " + quoted(store) + (group ? " --allow-group " + quoted(group) : "");
  logLine("root " + root + ", store " + store +
          (group ? ", members of " + group + " may call it" : ", no group named to call it"));
  return IDOK;
}

// Copies SOURCE to DESTINATION through a temporary name beside it; the
// reason it could not, or "".
function copyInto(fso, source, destination) {
  var incoming = destination + ".new";
  try {
    fso.CopyFile(source, incoming, true);
    if (fso.FileExists(destination)) fso.DeleteFile(destination, true);
    fso.MoveFile(incoming, destination);
  } catch (e) {
    try {
      if (fso.FileExists(incoming)) fso.DeleteFile(incoming, true);
    } catch (ignored) {
    }
    return e.message + " (" + e.number + ")";
  }
  return "";
}

function CopyKeys() {
  var parts = Session.Property("CustomActionData").split("|");
  if (parts.length !== 3 || !parts[0]) return failWith("malformed action data");
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var copies = [["SERVICE_CERT", parts[1], parts[0] + "\\cert.pem"],
                ["SERVICE_KEY", parts[2], parts[0] + "\\key.pem"]];
  for (var i = 0; i < copies.length; ++i) {
    if (!copies[i][1]) continue;
    var problem = copyInto(fso, copies[i][1], copies[i][2]);
    if (problem) {
      return failWith("cannot copy " + copies[i][0] + " " + copies[i][1] + " to " +
                      copies[i][2] + ": " + problem);
    }
    logLine(copies[i][0] + " " + copies[i][1] + " copied to " + copies[i][2]);
  }
  return IDOK;
}

// Whether PATH is open in a process that keeps others from writing it: a
// running program, or the lock a running launcher holds. Opening it to
// append writes nothing.
function inUse(fso, path) {
  if (!fso.FileExists(path)) return false;
  try {
    fso.OpenTextFile(path, 8, false).Close();  // ForAppending
    return false;
  } catch (e) {
    return true;
  }
}

function WaitForStop() {
  var folder = Session.Property("CustomActionData").replace(/\\+$/, "");
  if (!folder) return IDOK;
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var files = [folder + "\\installer-service-launcher.exe", folder + "\\installer-service.exe",
               folder + "\\launcher.lock"];
  var busy = function() {
    for (var i = 0; i < files.length; ++i) {
      if (inUse(fso, files[i])) return files[i];
    }
    return "";
  };
  var started = new Date().getTime();
  var waited = 0;
  var holding = busy();
  if (!holding) return IDOK;
  // JScript has no pause; the loop asks the file system, which costs little,
  // for the second or so a stopping service takes.
  while (holding && waited < STOP_WAIT_MS) {
    holding = busy();
    waited = new Date().getTime() - started;
  }
  logLine(holding ? holding + " still in use after " + waited + " ms"
                  : "the service's programs ended after " + waited + " ms");
  return IDOK;
}

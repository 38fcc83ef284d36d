// Custom actions of the Windows installer: the nightly task of the updater.
// Deferred actions run as SYSTEM and see only CustomActionData.
//
// CreateTask takes "INSTALLDIR|LIST|LOGDIR" and registers (or replaces) the
// task "Vorlo updater": every night at 02:00 plus a random delay of up to
// two hours, as SYSTEM, updater.exe -updateFile LIST -logFileName
// LOGDIR\<computer name>.log -userName=, started in the install folder.
// The empty user name makes the updater open the shares with the task's
// own account (for SYSTEM, the till's computer account) instead of guest.
// The task is written as the Task Scheduler's XML document with every value
// escaped, into the install folder (only administrators write there, so
// nobody can swap the file before schtasks reads it), and registered with
// schtasks /Create /XML: of the values, only the install folder (checked)
// reaches its command line.
// LIST and LOGDIR become arguments of updater.exe: a double quote, a
// percent sign (the Task Scheduler expands %NAME%), a control character or
// a trailing backslash (it would escape the closing quote) could change
// which arguments it gets, and such a value fails the install.
// DeleteTask removes the task; a missing task is no failure. RestoreTask,
// the rollback of a failed install, makes again the task that the version
// installed before had (from its remembered LIST and LOGDIR), or removes
// the task when it had none.

var TASK_NAME = "Vorlo updater";
var IDOK = 1;
var IDABORT = 3;
var HIDDEN = 0;

function logLine(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = "Vorlo updater task: " + text;
  Session.Message(0x04000000, record);  // INSTALLMESSAGE_INFO
}

function failWith(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = "Vorlo updater task: " + text;
  Session.Message(0x01000000, record);  // INSTALLMESSAGE_ERROR
  return IDABORT;
}

function xmlText(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&apos;");
}

// The reason VALUE cannot be an argument of the task, or "" when it can.
function argumentProblem(name, value) {
  if (value.length === 0) return name + " is empty";
  if (/[\x00-\x1f\x7f"%]/.test(value))
    return name + " holds a double quote, a percent sign or a control character";
  if (/\\$/.test(value)) return name + " ends with a backslash";
  return "";
}

// Runs schtasks.exe with ARGS (fixed texts and paths checked beforehand);
// its exit status.
function schtasks(args) {
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var program = fso.GetSpecialFolder(1).Path + "\\schtasks.exe";
  return new ActiveXObject("WScript.Shell").Run("\"" + program + "\" " + args, HIDDEN, true);
}

// The "INSTALLDIR|LIST|LOGDIR" of a deferred action, or null.
function actionData() {
  var data = Session.Property("CustomActionData");
  var first = data.indexOf("|");
  var last = data.lastIndexOf("|");
  if (first < 0 || last === first) return null;
  return {installDir: data.substring(0, first), list: data.substring(first + 1, last),
          logDir: data.substring(last + 1).replace(/\\+$/, "")};
}

function CreateTask() {
  var data = actionData();
  if (!data) return failWith("malformed action data");
  return registerTask(data.installDir, data.list, data.logDir, "registered");
}

// Rolling back a failed install: the task of the LIST and LOGDIR that the
// installed version remembered is made again (an upgrade keeps the task it
// had), and without them the task is removed.
function RestoreTask() {
  var data = actionData();
  if (data && data.list && data.logDir) {
    return registerTask(data.installDir, data.list, data.logDir, "restored");
  }
  return DeleteTask();
}

function registerTask(installDir, list, logDir, done) {
  var problem = argumentProblem("LIST", list) || argumentProblem("LOGDIR", logDir) ||
      (/"/.test(installDir) ? "INSTALLDIR holds a double quote" : "");
  if (problem) return failWith(problem);

  var args = "-updateFile \"" + list + "\" -logFileName \"" + logDir + "\\%COMPUTERNAME%.log\" -userName=";
  var xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" +
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n" +
      "  <RegistrationInfo><Description>Updates the integrations of this till every night " +
      "(installed by the Vorlo updater package).</Description></RegistrationInfo>\n" +
      "  <Triggers><CalendarTrigger>\n" +
      "    <StartBoundary>2020-01-01T02:00:00</StartBoundary><Enabled>true</Enabled>\n" +
      "    <RandomDelay>PT2H</RandomDelay>\n" +
      "    <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n" +
      "  </CalendarTrigger></Triggers>\n" +
      "  <Principals><Principal id=\"System\"><UserId>S-1-5-18</UserId>" +
      "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n" +
      "  <Settings>\n" +
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n" +
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n" +
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n" +
      "    <StartWhenAvailable>true</StartWhenAvailable>\n" +
      "    <ExecutionTimeLimit>PT4H</ExecutionTimeLimit>\n" +
      "    <Enabled>true</Enabled>\n" +
      "  </Settings>\n" +
      "  <Actions Context=\"System\"><Exec>\n" +
      "    <Command>" + xmlText(installDir + "updater.exe") + "</Command>\n" +
      "    <Arguments>" + xmlText(args) + "</Arguments>\n" +
      "    <WorkingDirectory>" + xmlText(installDir.replace(/\\+$/, "")) + "</WorkingDirectory>\n" +
      "  </Exec></Actions>\n" +
      "</Task>\n";
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var xmlFile = installDir + "task.xml";
  var folder = installDir.replace(/\\+$/, "");
  var madeFolder = false;
  var status;
  try {
    // A rollback may come after the folder's files were taken away; a
    // folder made here in Program Files has its rights (administrators
    // alone write there) and is removed again.
    if (!fso.FolderExists(folder)) {
      fso.CreateFolder(folder);
      madeFolder = true;
    }
    var file = fso.CreateTextFile(xmlFile, true, true);  // UTF-16, as declared
    file.Write(xml);
    file.Close();
    status = schtasks("/Create /F /TN \"" + TASK_NAME + "\" /RU SYSTEM /XML \"" + xmlFile + "\"");
  } catch (e) {
    status = e.message + " (" + e.number + ")";
  }
  try {
    fso.DeleteFile(xmlFile, true);
    if (madeFolder) fso.DeleteFolder(folder, true);
  } catch (e) {
  }
  if (status !== 0) return failWith("schtasks /Create failed: " + status);
  logLine(done + ": \"" + installDir + "updater.exe\" " + args +
          ", daily at 02:00 with a random delay of up to 2 hours, as SYSTEM");
  return IDOK;
}

function DeleteTask() {
  var status;
  try {
    status = schtasks("/Delete /F /TN \"" + TASK_NAME + "\"");
  } catch (e) {
    status = e.message + " (" + e.number + ")";
  }
  logLine(status === 0 ? "removed" : "nothing removed: schtasks /Delete gave " + status);
  return IDOK;
}

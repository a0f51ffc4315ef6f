/*
 * Serves the user's data as a JSON download and takes one back from an uploaded form file. Both
 * handlers pass the process environment to the backup service and turn its BackupError into a
 * notice on the "backup" page; other exceptions leave the handler. An upload must pass the checks
 * for presence and size before the service sees its content.
 */
#include "backup/backup_service.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/routes.h"

namespace zf::dashboard {

namespace {

void download_backup(const httplib::Request&, httplib::Response& res) {
  std::string document;
  try {
    document = backup::create_backup(process_env());
  } catch (const backup::BackupError& error) {
    return notice_redirect(res, "backup", error.what());
  }
  res.set_header("Content-Disposition", "attachment; filename=\"zelor-fenwa-backup-" + local_date() + ".json\"");
  res.set_content(document, "application/json");
}

void upload_backup(const httplib::Request& req, httplib::Response& res) {
  auto file = req.files.find("backup_file");
  // A form sent with no file chosen still carries the field, but with an empty filename, so both
  // cases are tested.
  if (file == req.files.end() || file->second.filename.empty())
    return notice_redirect(res, "backup", "Escolha um arquivo de backup.");
  const std::string& content = file->second.content;
  if (content.size() > backup::MAX_BACKUP_BYTES)
    return notice_redirect(res, "backup", "O arquivo ultrapassa o limite de 2 MB.");
  try {
    backup::restore_backup(process_env(), content);
  } catch (const backup::BackupError& error) {
    return notice_redirect(res, "backup", error.what());
  }
  notice_redirect(res, "backup", "Backup restaurado com segurança.");
}

}  // namespace

void register_backup_routes(Router& router) {
  router.get("/backup/baixar", download_backup);
  router.post("/backup/restaurar", upload_backup);
}

}  // namespace zf::dashboard

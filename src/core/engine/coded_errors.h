// The failures the user sees: a machine code and a Russian sentence. This is
// the one table of every code and text of the core; code elsewhere names a
// row, never a text.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace pellux::core {

enum class Failure {
  Internal,                // a connect fails with an uncoded error
  InternalServerChange,    // server change: configuration fetch failed, uncoded
  NoInternet,              // no physical default route; recovery verdict
  UpdateRequired,          // connect while an update is mandatory
  BrainUnreachable,        // configuration fetch: backend out of reach, nothing saved
  NodeNoAnswer,            // bring-up: no candidate completed a handshake
  RecoveryUnreachable,     // recovery verdict, default text
  NewNodeNoAnswer,         // server change: new node does not answer
  Whitelist,               // recovery verdict, default text
  NetworkSetupFailed,      // host route / adapter, routes, DNS cannot be set up
  TunnelFailed,            // bring-up: tunnel cannot be created or switched
  NewTunnelFailed,         // server change: bring-up failed otherwise
  BadSignature,            // configuration does not verify
  Cancelled,               // bring-up stopped because the user turned the VPN off
  BadSitePublicSuffix,     // settings: a site is a public suffix
  BadSiteNotDomain,        // settings: a site is not a domain name
  UnknownMode,             // settings: mode outside 0-2
  BadVersion,              // update check: malformed UI version
  NoNetwork,               // update check / download: backend unreachable
  BadAnswer,               // update check: manifest unreadable, unsigned, other platform
  NoUpdate,                // download without a newer version
  ManualOnly,              // update may not be fetched automatically
  BadFile,                 // installer has the wrong size or hash; URL answers 404
  InstallFailed,           // download directory / installer failure
  NotReady,                // install before a verified download exists
  UpdateNotApplied,        // first start after an installation that did not take
  NotAllowed,              // API pass-through of a reserved command
  PassThroughUnreachable,  // API pass-through: backend unreachable
  kCount,
};

struct FailureRow {
  Failure id;
  std::string_view code;
  std::string_view text;
};

inline constexpr std::array<FailureRow, static_cast<size_t>(Failure::kCount)> kFailures{{
    {Failure::Internal, "internal", "Ошибка, попробуйте ещё раз"},
    {Failure::InternalServerChange, "internal", "Не удалось сменить сервер"},
    {Failure::NoInternet, "no_internet", "Нет интернета"},
    {Failure::UpdateRequired, "update_required",
     "Эта версия больше не поддерживается — обновите приложение"},
    {Failure::BrainUnreachable, "server_unreachable", "Сервер Pellux недоступен"},
    {Failure::NodeNoAnswer, "server_unreachable", "Сервер не отвечает"},
    {Failure::RecoveryUnreachable, "server_unreachable", "Сервер не отвечает, переподключаемся"},
    {Failure::NewNodeNoAnswer, "server_unreachable",
     "Новый сервер не отвечает, остаёмся на текущем"},
    {Failure::Whitelist, "whitelist", "Белые списки: оператор пропускает только российские сайты"},
    {Failure::NetworkSetupFailed, "tunnel_failed", "Не удалось настроить сеть"},
    {Failure::TunnelFailed, "tunnel_failed", "Не удалось поднять туннель"},
    {Failure::NewTunnelFailed, "tunnel_failed", "Не удалось поднять новый туннель"},
    {Failure::BadSignature, "bad_signature", "Ответ сервера не прошёл проверку подписи"},
    {Failure::Cancelled, "cancelled", "Подключение отменено"},
    {Failure::BadSitePublicSuffix, "bad_site",
     "Это общий домен, а не сайт. Укажите сайт целиком, например example.co.uk"},
    {Failure::BadSiteNotDomain, "bad_site", "Похоже, это не адрес сайта. Пример: example.com"},
    {Failure::UnknownMode, "bad_request", "Неизвестный режим"},
    {Failure::BadVersion, "bad_request", "Неверная версия"},
    {Failure::NoNetwork, "no_network", "Нет связи, попробуйте позже"},
    {Failure::BadAnswer, "bad_answer", "Ответ сервера не прошёл проверку, попробуйте позже"},
    {Failure::NoUpdate, "no_update", "Обновлений нет"},
    {Failure::ManualOnly, "manual_only", "Это обновление можно скачать только по ссылке"},
    {Failure::BadFile, "bad_file", "Файл повреждён, попробуйте ещё раз"},
    {Failure::InstallFailed, "install_failed",
     "Не удалось установить обновление, попробуйте ещё раз"},
    {Failure::NotReady, "not_ready", "Обновление ещё не скачано"},
    {Failure::UpdateNotApplied, "update_not_applied", "Не удалось обновить, попробуйте ещё раз"},
    {Failure::NotAllowed, "not_allowed", "Команда недоступна"},
    {Failure::PassThroughUnreachable, "server_unreachable",
     "Сервер Pellux недоступен, попробуйте позже"},
}};

constexpr const FailureRow& failureRow(Failure f) {
  return kFailures[static_cast<size_t>(f)];
}

// The coded error of a row, with or without its cause.
Error codedError(Failure f);
Error codedError(Failure f, const Error& cause);
// A coded error whose code and text come from the backend's answer.
Error backendError(std::string code, std::string message);

// Codes that crash reporting accepts (from failFrom).
bool isReportedCode(std::string_view code);

}  // namespace pellux::core

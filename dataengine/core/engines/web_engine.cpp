/*
 * Turns the stored web settings into one configured subscription driver. Init reads each setting
 * as text, converts it, builds the driver from the results and then adjusts its time bounds and
 * reply limit from the core ini file, so the driver has to exist before the ini part runs.
 */
#include "dataengine/core/engines/web_engine.h"

#include <string>

#include "common/db/common_db_access.h"
#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

bool CWebEngine::Init(CZAFTDataLinkManager* manager, Zaftdatalink::CCommonDBAccess* commonAccess) {
  m_manager = manager;
  m_commonAccess = commonAccess;
  // Without a common access each key yields its fallback text, so the conversions below work the
  // same in both cases.
  auto read = [&](const wchar_t* key, const wchar_t* fallback) -> std::wstring {
    return commonAccess != nullptr ? commonAccess->ReadOrCreateUnit01(key, fallback) : std::wstring(fallback);
  };
  auto number = [](const std::wstring& text) { return platform::text::NarrowToInt(platform::text::WideToUtf8(text)); };
  const int duration = number(read(L"webDurationInMinutes", L"0"));
  const int interval = number(read(L"webUpdateInterval", L"60"));
  const int active = number(read(L"webActiveMinutes", L"30"));
  const std::string type = platform::text::WideToUtf8(read(L"webSubscriptionType", L"ValueItemChanged"));
  const bool changesOnly = number(read(L"webChangesOnly", L"1")) != 0;
  const bool deleteAtStart = number(read(L"webDeleteSubcription", L"1")) != 0;
  const std::wstring saved = read(L"webSubcriptions", L"");
  // On a repeated call the new driver is built completely before the assignment destroys the
  // earlier one.
  m_driver = std::make_unique<CWebHttpCtrl>(commonAccess, duration, interval, active, type, changesOnly,
                                            deleteAtStart, saved);
  const std::string ini = settings::CoreIniPath();
  // Tests shorten the bound of a request's reply wait and of the whole request (section
  // testperiods of qorcore.ini).
  const int receiveMs = platform::ini::GetPrivateProfileInt(L"testperiods", L"webreceivems", 0, ini);
  const int requestMs = platform::ini::GetPrivateProfileInt(L"testperiods", L"webrequestms", 0, ini);
  if (receiveMs > 0 || requestMs > 0) {
    // The driver's current options are the base, so a bound without a positive key keeps its
    // value: with only webrequestms = 500, exchangeMs becomes 500 and receiveMs stays.
    platform::http::Options options = m_driver->Timeouts();
    if (receiveMs > 0) options.receiveMs = static_cast<uint32_t>(receiveMs);
    if (requestMs > 0) options.exchangeMs = static_cast<uint32_t>(requestMs);
    m_driver->SetTimeouts(options);
  }
  // The longest reply taken from the service: [web] maxreplybytes.
  const int maxReply = platform::ini::GetPrivateProfileInt(
      L"web", L"maxreplybytes", static_cast<int>(CWebHttpCtrl::kDefaultMaxReplyBytes), ini);
  // The test also keeps a negative setting from turning into a huge size_t.
  if (maxReply > 0) m_driver->SetMaxReplyBytes(static_cast<std::size_t>(maxReply));
  return true;
}

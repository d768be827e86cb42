// The "Settings" sheet: the super-user switch, the link rows (chat community, help, credits,
// terms, privacy; each only when the build knows its address) and the app's name and version. The
// chat row opens its page in the default browser; the other rows show theirs in the in-app web
// sheet (app/web-sheet), over this sheet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/model/model_types.h"
#include "app/web-sheet/link_address_dialog.h"
#include "app/web-sheet/web_link_policy.h"

class QCheckBox;

namespace nimbrel::shell {

using websheet::DesktopURLOpener;
using websheet::InAppWebPage;
using websheet::LinkAddressDialog;
using websheet::mayHandToDesktop;
using websheet::openExternally;

// The addresses the sheet links to. An empty one means there is no such page: its row is left out
// (and a page that falls back to it has no fallback).
struct AboutAddresses {
  QUrl contactPage;
  QUrl creditsPage;
  QUrl termsOfUsePage;
  QUrl privacyPolicyPage;
  QUrl productHomePage;
  // The addresses this build was configured with; all empty unless a packager set them.
  static AboutAddresses configured();
};

struct AboutSheetIcon {
  // A symbol of the set, or two assets: the first for the light and the second for the dark
  // appearance.
  QString symbol;
  QString lightAsset;
  QString darkAsset;
  static AboutSheetIcon system(QString name) { return {std::move(name), {}, {}}; }
  static AboutSheetIcon adaptiveAsset(QString light, QString dark) {
    return {{}, std::move(light), std::move(dark)};
  }
  // The asset or symbol to draw in this appearance.
  QString nameFor(bool darkAppearance) const;
};

using AboutSheetRowAction = std::variant<QUrl, InAppWebPage>;  // external page, or a web page

struct AboutSheetRowModel {
  AboutSheetIcon icon;
  QString title;
  std::optional<QString> trailing;
  bool showsChevron = false;
  std::optional<AboutSheetRowAction> action;
};

// The link rows, in their order, each only when its address is known.
std::vector<AboutSheetRowModel> aboutSheetRows(const AboutAddresses& addresses = AboutAddresses::configured());

// The version text: "short (build)" when both are there, else whichever is, else "1.0".
QString appVersionText(const QString& shortVersion, const QString& buildVersion);
// The version this program was built with.
QString appVersionText();

// Makes the sheet that shows a web page over `parent` (not yet shown); the in-app web sheet unless
// a test puts its own.
using WebPagePresenter = std::function<QDialog*(const InAppWebPage& page, QWidget* parent)>;

class AboutSheet : public QDialog {
  Q_OBJECT

 public:
  // `superUserModeEnabled` reads the switch's value; `setSuperUserModeEnabled` writes it;
  // `isRunning` is read whenever the sheet refreshes (refresh()).
  AboutSheet(const model::NimbrelStudioConfiguration& configuration,
             std::function<bool()> superUserModeEnabled,
             std::function<void(bool)> setSuperUserModeEnabled, std::function<bool()> isRunning,
             QWidget* parent = nullptr, DesktopURLOpener open = {},
             const AboutAddresses& addresses = AboutAddresses::configured());

  // Reads the switch's value and whether a step runs again.
  void refresh();
  // What a row's click does: an external page goes to the default browser (when none takes the
  // address, a LinkAddressDialog shows it); a web page opens in the web sheet over this sheet.
  void perform(const AboutSheetRowAction& action);
  void setWebPagePresenter(WebPagePresenter present) { presentWebPage_ = std::move(present); }
  QCheckBox* superUserSwitch() const { return superUser_; }
  // The page shown in the web sheet, while it is open.
  const std::optional<InAppWebPage>& presentedWebPage() const { return presentedWebPage_; }
  QDialog* webSheet() const { return webSheet_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build(const model::NimbrelStudioConfiguration& configuration, const AboutAddresses& addresses);
  void repaintIcons();

  std::function<bool()> superUserModeEnabled_;
  std::function<void(bool)> setSuperUserModeEnabled_;
  std::function<bool()> isRunning_;
  DesktopURLOpener open_;
  QCheckBox* superUser_ = nullptr;
  WebPagePresenter presentWebPage_;
  std::optional<InAppWebPage> presentedWebPage_;
  QPointer<QDialog> webSheet_;
  std::vector<std::function<void()>> iconPainters_;
};

}  // namespace nimbrel::shell

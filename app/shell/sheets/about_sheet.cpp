/*
 * Builds the settings dialog once in its constructor, then keeps its changing parts current by two
 * routes. refresh() reads the switch and the running state again through the caller's callbacks,
 * and repaintIcons() runs the stored icon painters again when the palette changes. The link rows
 * begin as addresses: configured() drops unusable text, aboutSheetRows() turns the rest into row
 * models, and build() makes widgets of them. A click on a link row goes to perform(), which either
 * hands an address to the desktop or opens a web page dialog over the sheet and tracks it until it
 * finishes.
 */
#include "app/shell/sheets/about_sheet.h"

#include <utility>

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/web_addresses.h"
#include "app/web-sheet/in_app_web_sheet.h"

#ifndef NIMBREL_STUDIO_VERSION
// Has to be a string literal, as does the build below, because appVersionText() wraps both in
// QStringLiteral.
#define NIMBREL_STUDIO_VERSION ""
#endif
#ifndef NIMBREL_STUDIO_BUILD
#define NIMBREL_STUDIO_BUILD ""
#endif

namespace nimbrel::shell {
namespace {

// The card behind the rows: rounded 18, controls' background at 0.72, a faint outline.
class ListCard : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  // Reads its colours from the palette on each paint, so the card needs no entry in iconPainters_
  // to follow a change of appearance.
  void paintEvent(QPaintEvent*) override {
    paintRoundedCard(this, 18, controlBackgroundColor(palette(), 0.72),
                     secondaryColor(palette(), 0.14 / 0.55));
  }
};

// The holder carries the inset, so the line starts 62 in from the left and runs to the right edge
// of the card.
QWidget* indentedDivider(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(62, 0, 0, 0);
  auto* line = new QFrame(holder);
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: rgba(128,128,128,60); border: none;"));
  layout->addWidget(line);
  return holder;
}

// A row's frame: 52 high, insets of 18 left and right, spacing 13.
QHBoxLayout* rowLayout(QWidget* row) {
  row->setFixedHeight(52);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(18, 0, 18, 0);
  layout->setSpacing(13);
  return layout;
}

// The 24 x 24 place of a row's icon.
QLabel* iconSlot(QWidget* row) {
  auto* icon = new QLabel(row);
  icon->setFixedSize(24, 24);
  icon->setAlignment(Qt::AlignCenter);
  return icon;
}

}  // namespace

AboutAddresses AboutAddresses::configured() {
  // A value that is no absolute web address is no page at all.
  auto address = [](const char* text) {
    // Strict mode rejects malformed text instead of repairing it, while trimmed() forgives blanks
    // around the value. "help/page" parses but is relative, and "mailto:someone" has a scheme but
    // no host, so both become an empty QUrl.
    const QUrl url(QString::fromUtf8(text).trimmed(), QUrl::StrictMode);
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() ? url : QUrl();
  };
  // The order must match the fields of AboutAddresses. All five are QUrl, so a swapped pair would
  // still compile and send rows to the wrong page.
  return {address(configured::contactPage), address(configured::creditsPage),
          address(configured::termsOfUsePage), address(configured::privacyPolicyPage),
          address(configured::productHomePage)};
}

QString AboutSheetIcon::nameFor(bool darkAppearance) const {
  // A symbol wins over the assets and serves both appearances, since it is drawn in a palette
  // colour.
  if (!symbol.isEmpty()) return symbol;
  return darkAppearance ? darkAsset : lightAsset;
}

std::vector<AboutSheetRowModel> aboutSheetRows(const AboutAddresses& addresses) {
  // An empty home address becomes nullopt, so the terms and privacy pages get no fallback rather
  // than an empty one.
  const std::optional<QUrl> home =
      addresses.productHomePage.isEmpty() ? std::nullopt : std::optional<QUrl>(addresses.productHomePage);
  auto page = [](QString title, QUrl url, std::optional<QUrl> fallback) {
    return AboutSheetRowAction(InAppWebPage{std::move(title), std::move(url), std::move(fallback)});
  };
  // Pairs each row with the address that decides whether it is listed. The contact page stands
  // behind two rows, so without it both go. The first row's action is a bare QUrl, which perform()
  // sends to the browser; the others hold an InAppWebPage.
  const std::vector<std::pair<QUrl, AboutSheetRowModel>> all{
      {addresses.contactPage,
       {AboutSheetIcon::adaptiveAsset("chat.bubble.black", "chat.bubble.white"), "Discord",
        std::nullopt, true, AboutSheetRowAction(addresses.contactPage)}},
      {addresses.contactPage,
       {AboutSheetIcon::system("questionmark.circle"), "Help Center", std::nullopt, true,
        page("Help Center", addresses.contactPage, std::nullopt)}},
      {addresses.creditsPage,
       {AboutSheetIcon::system("hands.clap.fill"), "Credits", std::nullopt, true,
        page("Credits", addresses.creditsPage, std::nullopt)}},
      {addresses.termsOfUsePage,
       {AboutSheetIcon::system("doc.text"), "Terms of Use", std::nullopt, true,
        page("Terms of Use", addresses.termsOfUsePage, home)}},
      {addresses.privacyPolicyPage,
       {AboutSheetIcon::system("lock"), "Privacy Policy", std::nullopt, true,
        page("Privacy Policy", addresses.privacyPolicyPage, home)}},
  };
  // A row that would open nothing is a dead end: it is left out.
  std::vector<AboutSheetRowModel> rows;
  for (const auto& [address, row] : all)
    if (!address.isEmpty()) rows.push_back(row);
  return rows;
}

QString appVersionText(const QString& shortVersion, const QString& buildVersion) {
  if (!shortVersion.isEmpty() && !buildVersion.isEmpty())
    return shortVersion + QStringLiteral(" (") + buildVersion + QStringLiteral(")");
  if (!shortVersion.isEmpty()) return shortVersion;
  if (!buildVersion.isEmpty()) return buildVersion;
  return QStringLiteral("1.0");
}

QString appVersionText() {
  return appVersionText(QStringLiteral(NIMBREL_STUDIO_VERSION), QStringLiteral(NIMBREL_STUDIO_BUILD));
}

AboutSheet::AboutSheet(const model::NimbrelStudioConfiguration& configuration,
                       std::function<bool()> superUserModeEnabled,
                       std::function<void(bool)> setSuperUserModeEnabled,
                       std::function<bool()> isRunning, QWidget* parent, DesktopURLOpener open,
                       const AboutAddresses& addresses)
    : QDialog(parent),
      superUserModeEnabled_(std::move(superUserModeEnabled)),
      setSuperUserModeEnabled_(std::move(setSuperUserModeEnabled)),
      isRunning_(std::move(isRunning)),
      open_(std::move(open)) {
  // Blocks input to the parent window while the sheet is open, not to the whole application.
  setWindowModality(Qt::WindowModal);
  setWindowTitle(QStringLiteral("Settings"));
  setObjectName(QStringLiteral("aboutSheet"));
  // Must come before refresh(), which uses the switch that build() creates.
  build(configuration, addresses);
  refresh();
}

void AboutSheet::build(const model::NimbrelStudioConfiguration& configuration,
                       const AboutAddresses& addresses) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  setFixedWidth(520);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Settings"), this);
  title->setFont(systemFont(17, QFont::DemiBold));
  header->addWidget(title);
  header->addStretch(1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("closeSettings"));
  close->setAutoRaise(true);
  close->setFixedSize(30, 30);
  close->setIconSize(QSize(12, 12));
  close->setAccessibleName(QStringLiteral("Close Settings"));
  close->setToolTip(QStringLiteral("Close"));
  // Painters keep plain pointers to widgets. That holds because the widgets are children of this
  // sheet and live until it is destroyed; a row removed earlier would leave a dangling pointer
  // here.
  iconPainters_.push_back(
      [this, close] { close->setIcon(symbolIcon("xmark", secondaryColor(palette()), 12)); });
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  header->addWidget(close);
  column->addLayout(header);

  auto* card = new ListCard(this);
  auto* rows = new QVBoxLayout(card);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);

  // Makes a flat button of a model with an action and a plain widget of one without, so a row that
  // does nothing cannot be clicked or take focus as a button.
  auto makeRow = [this](const AboutSheetRowModel& model, QWidget* parentWidget) -> QWidget* {
    QWidget* row;
    if (model.action) {
      auto* button = new QPushButton(parentWidget);
      button->setFlat(true);
      button->setCursor(Qt::PointingHandCursor);
      // Copied, like the icon model below, because the row models are temporaries of build() while
      // the click handler and the painter run long after it.
      const AboutSheetRowAction action = *model.action;
      connect(button, &QPushButton::clicked, this, [this, action] { perform(action); });
      row = button;
    } else {
      row = new QWidget(parentWidget);
    }
    row->setObjectName(QStringLiteral("row:") + model.title);
    QHBoxLayout* layout = rowLayout(row);
    QLabel* icon = iconSlot(row);
    const AboutSheetIcon iconModel = model.icon;
    iconPainters_.push_back([this, icon, iconModel] {
      // Read on each run rather than once, so a repaint uses the pixel ratio the sheet has at that
      // time.
      const qreal ratio = devicePixelRatioF();
      const QString name = iconModel.nameFor(isDarkAppearance(palette()));
      // The name follows what is drawn, so it changes along with the appearance when the icon has
      // two assets.
      icon->setObjectName(QStringLiteral("icon:") + name);
      icon->setPixmap(iconModel.symbol.isEmpty()
                          ? assetPixmap(name, 20, ratio)
                          : symbolPixmap(name, 17, palette().color(QPalette::WindowText), ratio));
    });
    layout->addWidget(icon);
    auto* title = new QLabel(model.title, row);
    title->setFont(systemFont(15, QFont::Medium));
    layout->addWidget(title);
    layout->addStretch(1);
    layout->addSpacing(12);
    if (model.trailing) {
      auto* trailing = new QLabel(*model.trailing, row);
      trailing->setObjectName(QStringLiteral("trailing"));
      trailing->setFont(systemFont(14, QFont::Medium));
      QPalette quiet = trailing->palette();
      quiet.setColor(QPalette::WindowText, secondaryColor(palette()));
      trailing->setPalette(quiet);
      layout->addWidget(trailing);
    }
    if (model.showsChevron) {
      auto* chevron = new QLabel(row);
      chevron->setFixedSize(14, 14);
      iconPainters_.push_back([this, chevron] {
        chevron->setPixmap(
            symbolPixmap("chevron.right", 12, secondaryColor(palette(), 0.75), devicePixelRatioF()));
      });
      layout->addWidget(chevron);
    }
    return row;
  };

  // The super-user row.
  auto* superRow = new QWidget(card);
  QHBoxLayout* superLayout = rowLayout(superRow);
  QLabel* bolt = iconSlot(superRow);
  iconPainters_.push_back([this, bolt] {
    bolt->setPixmap(symbolPixmap("bolt.fill", 17, palette().color(QPalette::WindowText),
                                 devicePixelRatioF()));
  });
  superLayout->addWidget(bolt);
  auto* superTitle = new QLabel(QStringLiteral("Super User"), superRow);
  superTitle->setFont(systemFont(15, QFont::Medium));
  superLayout->addWidget(superTitle);
  superLayout->addStretch(1);
  superUser_ = new QCheckBox(superRow);
  superUser_->setObjectName(QStringLiteral("superUserSwitch"));
  superUser_->setAccessibleName(QStringLiteral("Super User"));
  superUser_->setToolTip(
      QStringLiteral("Show advanced controls for duration, resolution, and reconstruction limits."));
  // toggled fires for changes made by code as well as by the user, which is why refresh() blocks
  // signals around its own change.
  connect(superUser_, &QCheckBox::toggled, this, [this](bool on) {
    if (setSuperUserModeEnabled_) setSuperUserModeEnabled_(on);
  });
  superLayout->addWidget(superUser_);
  rows->addWidget(superRow);
  rows->addWidget(indentedDivider(card));

  for (const AboutSheetRowModel& row : aboutSheetRows(addresses)) {
    rows->addWidget(makeRow(row, card));
    // A divider follows every link row, the last included, because the version row always comes
    // after them. With no link rows, the divider under the switch does that work.
    rows->addWidget(indentedDivider(card));
  }
  // No action and no chevron: makeRow gives a plain widget with the version text at its trailing
  // end.
  AboutSheetRowModel version{AboutSheetIcon::system("circle.fill"),
                             QString::fromStdString(configuration.appDisplayName) +
                                 QStringLiteral(" for Linux"),
                             appVersionText(), false, std::nullopt};
  rows->addWidget(makeRow(version, card));
  column->addWidget(card);
  // The painters have only been stored so far; this first run gives the icons their pixmaps.
  repaintIcons();
}

void AboutSheet::refresh() {
  // Without the blocker, setChecked() would emit toggled and write the value just read back
  // through setSuperUserModeEnabled_.
  const QSignalBlocker block(superUser_);
  // An empty callback counts as off here, and as not running on the next line, so the switch then
  // stays enabled.
  superUser_->setChecked(superUserModeEnabled_ && superUserModeEnabled_());
  superUser_->setEnabled(!(isRunning_ && isRunning_()));
}

// Expects one of the two alternatives: a QUrl is handled and returns early, so std::get below
// finds an InAppWebPage.
void AboutSheet::perform(const AboutSheetRowAction& action) {
  if (const auto* url = std::get_if<QUrl>(&action)) {
    websheet::openOrShowAddress(*url, open_, this);
    return;
  }
  const InAppWebPage& page = std::get<InAppWebPage>(action);
  // The presenter, when set, replaces only the making of the dialog; tracking, deletion and
  // opening below are the same for both.
  QDialog* sheet = presentWebPage_ ? presentWebPage_(page, this)
                                   : new websheet::InAppWebSheet(page, this, open_);
  presentedWebPage_ = page;
  webSheet_ = sheet;
  // The dialog deletes itself once closed. webSheet_ is a QPointer, so it cannot be left pointing
  // at a deleted dialog.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // Closed by its button or by the window system alike, this sheet is as it was before.
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    // If another page was opened meanwhile, webSheet_ already names the newer dialog, and the
    // older one finishing must not clear its state.
    if (webSheet_ != sheet) return;
    presentedWebPage_.reset();
    webSheet_ = nullptr;
  });
  // open() returns at once instead of waiting for the dialog to close, so the state is cleared in
  // the finished handler above.
  sheet->open();
}

void AboutSheet::repaintIcons() {
  for (const auto& paint : iconPainters_) paint();
}

void AboutSheet::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Icon colours and the choice between light and dark assets both come from the palette, so this
  // event is enough to redraw them.
  if (event->type() == QEvent::PaletteChange) repaintIcons();
}

}  // namespace nimbrel::shell

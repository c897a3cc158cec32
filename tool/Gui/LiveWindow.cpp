#include "LiveWindow.h"

#include "BModeFigure.h"
#include "DisplayImage.h"
#include "LogMessages.h"
#include "StreamChain.h"
#include "ToolLog.h"

#include <velquari/Core/Log.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAction>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

namespace Velquari::Tool
{
	namespace
	{
		using Clock = std::chrono::steady_clock;

		constexpr const char* kLogCategory = "velquari gui";
		/// The figure's image, pixels on its longer side.
		constexpr int kFigureImageSize = 480;
		/// How often the window looks for new frames, and refreshes its status line.
		constexpr int kPollIntervalMs = 15;
		constexpr int kStatusIntervalMs = 250;
		/// The frames per second are counted over at least this long.
		constexpr std::chrono::milliseconds kRateWindow{1000};
		/// The panels' column at least.
		constexpr int kPanelWidth = 400;
		/// The tool bar's refusal of "Apply" at most (wrapped below that).
		constexpr int kRefusalWidth = 420;

		constexpr const char* kWaiting = "waiting for the first frame; {} emitted";
		constexpr const char* kStatus =
		    "{:.1f} frames/s out of the chain; {} emitted, {} dropped; frame shown {:.1f} s ago";
		constexpr const char* kLastWarning = "last warning: {}: {}";
		constexpr const char* kLastError = "last error: {}: {}";
		constexpr const char* kNoMessage = "no warnings";
		constexpr const char* kChainFailed = "the chain stopped: {}";

		/// The figure of `frame`'s first image as a grey image, or a null image when it is no B-mode
		/// image or cannot be drawn (the error is logged; the frame shown stays).
		QImage figureOf(const SharedImageSet& frame, double dynamicRange)
		{
			if (frame.size() == 0)
				return {};
			const std::optional<BModeImage> bmode = bmodeImage(*frame.get(0), frame, dynamicRange);
			if (!bmode)
				return {};
			try
			{
				const Figure figure = drawBModeFigure(*bmode, kFigureImageSize);
				const FigureLayout& l = figure.layout;
				return QImage(figure.grey.data(), l.width, l.height, l.width, QImage::Format_Grayscale8).copy();
			}
			catch (const std::bad_alloc& e)
			{
				// Thrown through Qt's event loop, it would end the window and the stream.
				Log::write(Log::Error, "velquari", "cannot draw the frame: {}", e.what());
				return {};
			}
		}

		/// A tab's name on two lines, broken at the blank nearest its middle, when it is longer than
		/// this: four panels' names then fit above the panels' column side by side.
		constexpr int kOneLineTabName = 12;

		QString tabName(const QString& name)
		{
			if (name.size() <= kOneLineTabName)
				return name;
			const int middle = name.size() / 2;
			int breakAt = -1;
			for (int i = 0; i < name.size(); ++i)
				if (name[i] == QLatin1Char(' ') && (breakAt < 0 || std::abs(i - middle) < std::abs(breakAt - middle)))
					breakAt = i;
			if (breakAt < 0)
				return name;
			QString twoLines = name;
			twoLines[breakAt] = QLatin1Char('\n');
			return twoLines;
		}

		/// Tabs a little taller than the style makes them: a name on two lines stays clear of the
		/// panel also where the style shifts the tabs not shown.
		class PanelTabBar : public QTabBar
		{
		public:
			using QTabBar::QTabBar;

		protected:
			QSize tabSizeHint(int index) const override
			{
				const QSize size = QTabBar::tabSizeHint(index);
				const int shift = style()->pixelMetric(QStyle::PM_TabBarTabShiftVertical, nullptr, this);
				return {size.width(), size.height() + 2 * shift + fontMetrics().descent()};
			}
		};

		class PanelTabs : public QTabWidget
		{
		public:
			explicit PanelTabs(QWidget* parent) : QTabWidget(parent) { setTabBar(new PanelTabBar(this)); }
		};

		std::string describe(const LogMessages::Message& m)
		{
			return fmt::format(m.level >= Log::Error ? kLastError : kLastWarning, m.category, m.text);
		}
	}

	LiveWindow::LiveWindow(Algorithm& streamAlgorithm, StreamChain& chain, double dynamicRange)
	    : m_chain(chain), m_dynamicRange(dynamicRange), m_messages(std::make_unique<LogMessages>())
	{
		setObjectName(QStringLiteral("LiveWindow"));
		setWindowTitle(QStringLiteral("velquari: live B-mode"));
		auto* central = new QWidget(this);
		auto* row = new QHBoxLayout(central);

		// One panel at a time: the stream's panel alone is taller than a screen.
		m_tabs = new PanelTabs(central);
		m_tabs->setObjectName(QStringLiteral("panels"));
		// Every panel's name in sight: no tab hides behind scroll arrows.
		m_tabs->setUsesScrollButtons(false);
		m_tabs->setElideMode(Qt::ElideNone);
		row->addWidget(m_tabs);

		m_frame = new QLabel(tr("Waiting for the first frame..."), central);
		m_frame->setObjectName(QStringLiteral("latestFrame"));
		m_frame->setAlignment(Qt::AlignCenter);
		m_frame->setMinimumSize(kFigureImageSize + 160, kFigureImageSize + 80);
		m_frame->setStyleSheet(QStringLiteral("background: black; color: white"));
		row->addWidget(m_frame, 1);
		setCentralWidget(central);

		addController(streamAlgorithm, tr("Stream"));
		for (const StreamChain::Step& step : chain.steps())
			addController(*step.executor, QString::fromStdString(step.name));
		addToolBar();
		// As wide as the widest panel, so that no field is cut off.
		int widest = kPanelWidth;
		for (int i = 0; i < m_tabs->count(); ++i)
			if (auto* scroll = qobject_cast<QScrollArea*>(m_tabs->widget(i)))
				widest = std::max(widest, scroll->widget()->sizeHint().width() + scroll->verticalScrollBar()->sizeHint().width() +
				                              2 * scroll->frameWidth());
		widest = std::max(widest, m_tabs->tabBar()->sizeHint().width());
		m_tabs->setFixedWidth(widest + 8);

		m_status = new QLabel(statusBar());
		m_status->setObjectName(QStringLiteral("statusLine"));
		m_lastMessage = new QLabel(statusBar());
		m_lastMessage->setObjectName(QStringLiteral("lastMessage"));
		m_lastMessage->setContentsMargins(16, 0, 0, 0);
		// A long message takes the room left and no more: the status line stays whole.
		m_lastMessage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
		statusBar()->addWidget(m_status);
		statusBar()->addWidget(m_lastMessage, 1);
		resize(1280, 800);

		m_rateTime = Clock::now();
		m_timer = new QTimer(this);
		connect(m_timer, &QTimer::timeout, this, &LiveWindow::takeFrames);
		m_timer->start(kPollIntervalMs);
		m_statusTimer = new QTimer(this);
		connect(m_statusTimer, &QTimer::timeout, this, &LiveWindow::updateStatus);
		m_statusTimer->start(kStatusIntervalMs);
		updateStatus();
	}

	LiveWindow::~LiveWindow()
	{
		// The panels go before the widgets that frame them.
		m_controllers.clear();
	}

	void LiveWindow::addController(Algorithm& algorithm, const QString& title)
	{
		std::unique_ptr<AlgorithmController> controller = FactoryRegistry::instance().createController(&algorithm);
		auto* widget = dynamic_cast<QWidget*>(controller.get());
		if (!widget)
			return;
		const bool ready = QtHelpers::runCatching(kLogCategory, "Initialising the panel of " + title.toStdString(),
		                                          [&] { controller->init(); });
		if (!ready)
			return;
		// The tab names the panel; the panel brings its own headings.
		auto* scroll = new QScrollArea(m_tabs);
		scroll->setObjectName(QString::fromStdString(algorithm.factoryInfo().name));
		scroll->setWidgetResizable(true);
		scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
		auto* column = new QWidget(scroll);
		auto* layout = new QVBoxLayout(column);
		layout->addWidget(widget);
		layout->addStretch(1);
		scroll->setWidget(column);
		const int tab = m_tabs->addTab(scroll, tabName(title));
		m_tabs->setTabToolTip(tab, title);
		m_controllers.push_back(std::move(controller));
	}

	void LiveWindow::addToolBar()
	{
		QToolBar* bar = QMainWindow::addToolBar(tr("Controls"));
		bar->setObjectName(QStringLiteral("controls"));
		bar->setMovable(false);
		// Each presses the panel's own button, which stays where the panel puts it.
		const auto pressing = [this](QAction* action, const char* button) {
			connect(action, &QAction::triggered, this, [this, button] {
				if (QAbstractButton* b = panelButton(button); b && b->isEnabled())
					b->click();
			});
		};
		m_startStop = bar->addAction(tr("Start"));
		m_startStop->setObjectName(QStringLiteral("startStopAction"));
		pressing(m_startStop, "startStopPushButton");
		bar->addSeparator();
		m_apply = bar->addAction(tr("Apply"));
		m_apply->setObjectName(QStringLiteral("applyAction"));
		m_apply->setToolTip(tr("Apply the edited acquisition sequence to the stream"));
		pressing(m_apply, "applyButton");
		m_reset = bar->addAction(tr("Reset"));
		m_reset->setObjectName(QStringLiteral("resetAction"));
		m_reset->setToolTip(tr("Show the applied acquisition sequence again"));
		pressing(m_reset, "resetButton");
		m_applyRefusal = new QLabel(bar);
		m_applyRefusal->setObjectName(QStringLiteral("applyRefusal"));
		m_applyRefusal->setStyleSheet(QStringLiteral("color: #c00000"));
		m_applyRefusal->setMaximumWidth(kRefusalWidth);
		m_applyRefusal->setWordWrap(true);
		bar->addWidget(m_applyRefusal);
		for (QAction* action : {m_apply, m_reset})
			connect(action, &QAction::triggered, this, &LiveWindow::mirrorApplyRefusal);
		bar->addSeparator();

		bar->addWidget(new QLabel(tr("Beamformed rows "), bar));
		m_rows = new QSpinBox(bar);
		m_rows->setObjectName(QStringLiteral("rowsSpinBox"));
		m_rows->setRange(0, 65536);
		m_rows->setSpecialValueText(tr("auto"));
		m_rows->setToolTip(tr("auto: from the depth and the pulse frequency"));
		m_rows->setKeyboardTracking(false);
		bar->addWidget(m_rows);
		m_rows->setValue(m_chain.fixedRows());
		connect(m_rows, qOverload<int>(&QSpinBox::valueChanged), this,
		        [this](int rows) { m_chain.setBeamformedRows(rows); });
	}

	void LiveWindow::mirrorApplyRefusal()
	{
		const auto* said = m_tabs->findChild<QLabel*>(QStringLiteral("applyRefusalLabel"));
		const QString refusal = said ? said->text() : QString();
		if (m_applyRefusal->text() == refusal)
			return;
		m_applyRefusal->setText(refusal);
		m_applyRefusal->setToolTip(refusal);
	}

	bool LiveWindow::chooseSimus()
	{
		auto* simulator = m_tabs->findChild<QComboBox*>(QStringLiteral("simulatorComboBox"));
		if (!simulator || !simulator->isEnabled())
			return false;
		const int simus = simulator->findText(QStringLiteral("SIMUS"));
		if (simus < 0)
			return false;
		simulator->setCurrentIndex(simus);
		return true;
	}

	QAbstractButton* LiveWindow::panelButton(const char* name) const
	{
		return m_tabs->findChild<QAbstractButton*>(QString::fromUtf8(name));
	}

	void LiveWindow::takeFrames()
	{
		if (m_failure)
			return;
		if (const std::optional<std::string> failure = m_chain.failure())
		{
			m_failure = failure;
			m_timer->stop();
			updateStatus();
			Q_EMIT frameShown();
			return;
		}
		// Frames that arrived since the last look are counted; the newest is drawn.
		std::optional<StreamChain::Frame> newest;
		std::uint64_t taken = 0;
		while (std::optional<StreamChain::Frame> frame = m_chain.waitForFrame(Clock::now()))
		{
			newest = std::move(frame);
			++taken;
		}
		if (!newest)
			return;
		// The log writes an error that repeats only once until frames come out again.
		ToolLog::markProgress();
		const double dB = m_chain.dynamicRange();
		const QImage figure = figureOf(*newest->set, dB);
		if (!figure.isNull())
		{
			m_frame->setPixmap(QPixmap::fromImage(figure));
			m_frame->setMinimumSize(figure.size());
			m_dynamicRangeShown = dB;
		}
		m_shownArrived = newest->arrived;
		const bool first = m_framesShown == 0;
		m_framesShown += taken;
		// No "waiting for the first frame" beside it until the next refresh.
		if (first)
			updateStatus();
		Q_EMIT frameShown();
	}

	void LiveWindow::updateStatus()
	{
		const Clock::time_point now = Clock::now();
		const std::uint64_t out = m_chain.framesOut();
		if (now - m_rateTime >= kRateWindow)
		{
			m_rate = double(out - m_rateFrames) / std::chrono::duration<double>(now - m_rateTime).count();
			m_rateFrames = out;
			m_rateTime = now;
		}
		const std::string status =
		    m_shownArrived ? fmt::format(kStatus, m_rate, m_chain.framesEmitted(), m_chain.framesDropped(),
		                                 std::chrono::duration<double>(now - *m_shownArrived).count())
		                   : fmt::format(kWaiting, m_chain.framesEmitted());
		m_status->setText(QString::fromStdString(status));

		std::string message = kNoMessage;
		if (m_failure)
			message = fmt::format(kChainFailed, *m_failure);
		else if (const std::optional<LogMessages::Message> last = m_messages->last())
			message = describe(*last);
		m_lastMessage->setText(QString::fromStdString(message));
		QString each;
		for (const auto& [category, m] : m_messages->lastByCategory())
			each += QString::fromStdString(describe(m)) + QLatin1Char('\n');
		m_lastMessage->setToolTip(each.trimmed());

		// The tool bar mirrors the buttons it presses.
		if (QAbstractButton* b = panelButton("startStopPushButton"))
		{
			m_startStop->setText(b->text());
			m_startStop->setEnabled(b->isEnabled());
		}
		else
			m_startStop->setEnabled(false);
		for (auto [action, name] : {std::pair{m_apply, "applyButton"}, std::pair{m_reset, "resetButton"}})
		{
			QAbstractButton* b = panelButton(name);
			action->setEnabled(b && b->isEnabled());
		}
		mirrorApplyRefusal();
	}
}

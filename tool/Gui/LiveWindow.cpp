#include "LiveWindow.h"

#include "BModeFigure.h"
#include "DisplayImage.h"
#include "StreamChain.h"

#include <velquari/Core/Log.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

namespace Velquari::Tool
{
	namespace
	{
		constexpr const char* kLogCategory = "velquari gui";
		/// The figure's image, pixels on its longer side.
		constexpr int kFigureImageSize = 480;
		/// How often the window looks for new frames.
		constexpr int kPollIntervalMs = 15;

		/// The figure of `frame`'s first image as a grey image, or a null image when it is no B-mode image.
		QImage figureOf(const SharedImageSet& frame, double dynamicRange)
		{
			if (frame.size() == 0)
				return {};
			const std::optional<BModeImage> bmode = bmodeImage(*frame.get(0), frame, dynamicRange);
			if (!bmode)
				return {};
			const Figure figure = drawBModeFigure(*bmode, kFigureImageSize);
			const FigureLayout& l = figure.layout;
			return QImage(figure.grey.data(), l.width, l.height, l.width, QImage::Format_Grayscale8).copy();
		}
	}

	LiveWindow::LiveWindow(Algorithm& streamAlgorithm, StreamChain& chain, double dynamicRange)
	    : m_chain(chain), m_dynamicRange(dynamicRange)
	{
		setObjectName(QStringLiteral("LiveWindow"));
		setWindowTitle(QStringLiteral("velquari: live B-mode"));
		auto* central = new QWidget(this);
		auto* row = new QHBoxLayout(central);

		// The stream's panel (tall, with its sequence editor) and the executors' panels side by side.
		QScrollArea* streamColumn = addColumn(row, "streamPanels");
		QScrollArea* executorColumn = addColumn(row, "executorPanels");

		m_frame = new QLabel(tr("Waiting for the first frame..."), central);
		m_frame->setObjectName(QStringLiteral("latestFrame"));
		m_frame->setAlignment(Qt::AlignCenter);
		m_frame->setMinimumSize(kFigureImageSize + 160, kFigureImageSize + 80);
		m_frame->setStyleSheet(QStringLiteral("background: black; color: white"));
		row->addWidget(m_frame, 1);
		setCentralWidget(central);

		addController(*streamColumn, streamAlgorithm, QString::fromStdString(streamAlgorithm.factoryInfo().name));
		for (const StreamChain::Step& step : chain.steps())
			addController(*executorColumn, *step.executor, tr("Executor: %1").arg(QString::fromStdString(step.name)));
		for (QScrollArea* column : {streamColumn, executorColumn})
		{
			static_cast<QVBoxLayout*>(column->widget()->layout())->addStretch(1);
			column->setMinimumWidth(column->widget()->sizeHint().width() + 24);
		}
		resize(1500, 950);

		m_timer = new QTimer(this);
		connect(m_timer, &QTimer::timeout, this, &LiveWindow::takeFrames);
		m_timer->start(kPollIntervalMs);
	}

	LiveWindow::~LiveWindow()
	{
		// The panels go before the widgets that frame them.
		m_controllers.clear();
	}

	QScrollArea* LiveWindow::addColumn(QHBoxLayout* row, const char* name)
	{
		auto* scroll = new QScrollArea(row->parentWidget());
		scroll->setObjectName(QString::fromUtf8(name));
		scroll->setWidgetResizable(true);
		scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
		auto* column = new QWidget(scroll);
		new QVBoxLayout(column);
		scroll->setWidget(column);
		row->addWidget(scroll);
		return scroll;
	}

	void LiveWindow::addController(QScrollArea& column, Algorithm& algorithm, const QString& title)
	{
		std::unique_ptr<AlgorithmController> controller = FactoryRegistry::instance().createController(&algorithm);
		auto* widget = dynamic_cast<QWidget*>(controller.get());
		if (!widget)
			return;
		const bool ready = QtHelpers::runCatching(kLogCategory, "Initialising the panel of " + title.toStdString(),
		                                          [&] { controller->init(); });
		if (!ready)
			return;
		auto* box = new QGroupBox(title, column.widget());
		box->setObjectName(QString::fromStdString(algorithm.factoryInfo().name));
		auto* inside = new QVBoxLayout(box);
		inside->addWidget(widget);
		column.widget()->layout()->addWidget(box);
		m_controllers.push_back(std::move(controller));
	}

	void LiveWindow::takeFrames()
	{
		if (m_failure)
			return;
		if (const std::optional<std::string> failure = m_chain.failure())
		{
			m_failure = failure;
			m_timer->stop();
			Q_EMIT frameShown();
			return;
		}
		// Frames that arrived since the last look are counted; the newest is drawn.
		std::optional<StreamChain::Frame> newest;
		std::uint64_t taken = 0;
		while (std::optional<StreamChain::Frame> frame = m_chain.waitForFrame(std::chrono::steady_clock::now()))
		{
			newest = std::move(frame);
			++taken;
		}
		if (!newest)
			return;
		const QImage figure = figureOf(*newest->set, m_dynamicRange);
		if (!figure.isNull())
		{
			m_frame->setPixmap(QPixmap::fromImage(figure));
			m_frame->setMinimumSize(figure.size());
		}
		m_framesShown += taken;
		Q_EMIT frameShown();
	}
}

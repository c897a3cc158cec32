/*
 * Implements the sequence editor: a list of rows and a stack of FrameAcquisitionWidget pages, kept
 * at the same indices as m_frameAcquisitionWidgets, plus one TransducerWidget. Every page or
 * transducer change runs frameAcquisitionChanged, which reapplies the transducer to each page,
 * builds a candidate AcquisitionSequence and stores its configuration in m_properties as the
 * staged edit. applyConfigurationChanges configures m_acquisitionSequence from m_properties and
 * emits a copy. resetConfigurationChanges and setAcquisitionSequence rebuild the pages from the
 * applied sequence. m_userMadeChanges drives the Apply and Reset buttons through refreshButtons,
 * and m_stagedRefusal or a refusal from configureChecked blocks Apply.
 */
#include "widgets/AcquisitionSequenceWidget.h"

#include "widgets/TransducerWidget.h"

#include <velquari/Core/Log.h>
#include <velquari/Gui/QtHelpers.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <exception>

#include <fmt/format.h>

namespace Velquari::US
{
	namespace
	{
		// Log format for an exception while staging; the placeholder receives the exception's
		// what().
		constexpr const char* kStagingFailed = "Error incorporating updated FrameAcquisition: {}";
		// Log format used when rebuilding the pages from the applied sequence throws.
		constexpr const char* kResetFailed = "Error resetting to the applied AcquisitionSequence: {}";
		/// Shown below "Apply" when the edit cannot be applied; the reason is the model's.
		constexpr const char* kApplyRefused = "Not applied: {}";
		// Filled with the 1-based page number and that page's refusal: the page at index 1
		// refusing with R gives "Frame Acquisition 2: R". Apply then wraps the result in
		// kApplyRefused.
		constexpr const char* kPageRefused = "Frame Acquisition {}: {}";

		using QtHelpers::createNamed;
	}

	// Widget tree built by setupUi. A Frames group holds the row list, the + and - buttons and the
	// page stack. A Transducer group receives the TransducerWidget in initGUI. Below them come the
	// Reset/Apply row and the refusal label. The struct only keeps pointers to reach them.
	struct AcquisitionSequenceWidget::Form
	{
		QVBoxLayout* verticalLayout;
		QGroupBox* frameAcquisitionsGroupBox;
		QVBoxLayout* verticalLayout_2;
		QListWidget* frameAcquisitionsListWidget;
		QWidget* widget;
		QHBoxLayout* horizontalLayout;
		QSpacerItem* horizontalSpacer;
		QPushButton* addFrameAcquisitionButton;
		QPushButton* removeFrameAcquisitionButton;
		QStackedWidget* frameAcquisitionsStackedWidget;
		QWidget* page;
		QWidget* page_2;
		QGroupBox* transducerGroupBox;
		QVBoxLayout* verticalLayout_5;
		QWidget* widget_applyReset;
		QHBoxLayout* horizontalLayout_2;
		QPushButton* resetButton;
		QPushButton* applyButton;
		QLabel* applyRefusalLabel;

		void setupUi(QWidget* editor)
		{
			if (editor->objectName().isEmpty())
				editor->setObjectName(QString::fromUtf8("AcquisitionSequenceWidget"));
			editor->resize(369, 236);
			verticalLayout = new QVBoxLayout(editor);
			verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
			int left = 0, top = 0, right = 0, bottom = 0;
			verticalLayout->getContentsMargins(&left, &top, &right, &bottom);
			// Only the left margin is zeroed; top, right and bottom keep the values read back just
			// above.
			verticalLayout->setContentsMargins(0, top, right, bottom);

			frameAcquisitionsGroupBox = createNamed<QGroupBox>(editor, "frameAcquisitionsGroupBox");
			QSizePolicy framesPolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
			framesPolicy.setHorizontalStretch(0);
			framesPolicy.setVerticalStretch(0);
			framesPolicy.setHeightForWidth(frameAcquisitionsGroupBox->sizePolicy().hasHeightForWidth());
			frameAcquisitionsGroupBox->setSizePolicy(framesPolicy);
			verticalLayout_2 = new QVBoxLayout(frameAcquisitionsGroupBox);
			verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
			frameAcquisitionsListWidget = createNamed<QListWidget>(frameAcquisitionsGroupBox, "frameAcquisitionsListWidget");
			// Caps the row list at 72 pixels high; 16777215 is Qt's largest widget size, so the
			// width stays unlimited.
			frameAcquisitionsListWidget->setMaximumSize(QSize(16777215, 72));
			verticalLayout_2->addWidget(frameAcquisitionsListWidget);

			widget = createNamed<QWidget>(frameAcquisitionsGroupBox, "widget");
			horizontalLayout = new QHBoxLayout(widget);
			horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
			horizontalLayout->setContentsMargins(2, 2, 2, 2);
			// The expanding spacer pushes the + and - buttons to the right edge.
			horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
			horizontalLayout->addItem(horizontalSpacer);
			addFrameAcquisitionButton = createNamed<QPushButton>(widget, "addFrameAcquisitionButton");
			horizontalLayout->addWidget(addFrameAcquisitionButton);
			removeFrameAcquisitionButton = createNamed<QPushButton>(widget, "removeFrameAcquisitionButton");
			horizontalLayout->addWidget(removeFrameAcquisitionButton);
			verticalLayout_2->addWidget(widget);

			frameAcquisitionsStackedWidget =
			    createNamed<QStackedWidget>(frameAcquisitionsGroupBox, "frameAcquisitionsStackedWidget");
			// page and page_2 are placeholders; initGUI removes them so that stack indices match
			// list rows.
			page = createNamed<QWidget>(frameAcquisitionsStackedWidget, "page");
			frameAcquisitionsStackedWidget->addWidget(page);
			page_2 = createNamed<QWidget>(frameAcquisitionsStackedWidget, "page_2");
			frameAcquisitionsStackedWidget->addWidget(page_2);
			verticalLayout_2->addWidget(frameAcquisitionsStackedWidget);
			verticalLayout->addWidget(frameAcquisitionsGroupBox);

			transducerGroupBox = createNamed<QGroupBox>(editor, "transducerGroupBox");
			QSizePolicy transducerPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
			transducerPolicy.setHorizontalStretch(0);
			transducerPolicy.setVerticalStretch(0);
			transducerPolicy.setHeightForWidth(transducerGroupBox->sizePolicy().hasHeightForWidth());
			transducerGroupBox->setSizePolicy(transducerPolicy);
			verticalLayout_5 = new QVBoxLayout(transducerGroupBox);
			verticalLayout_5->setObjectName(QString::fromUtf8("verticalLayout_5"));
			verticalLayout->addWidget(transducerGroupBox);

			widget_applyReset = createNamed<QWidget>(editor, "widget_applyReset");
			horizontalLayout_2 = new QHBoxLayout(widget_applyReset);
			horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
			resetButton = createNamed<QPushButton>(widget_applyReset, "resetButton");
			// Reset and Apply start disabled; refreshButtons enables them once m_userMadeChanges
			// is set.
			resetButton->setEnabled(false);
			horizontalLayout_2->addWidget(resetButton);
			applyButton = createNamed<QPushButton>(widget_applyReset, "applyButton");
			applyButton->setEnabled(false);
			horizontalLayout_2->addWidget(applyButton);
			verticalLayout->addWidget(widget_applyReset);

			// Where "Apply" says why it did not apply; hidden while there is nothing to say.
			applyRefusalLabel = createNamed<QLabel>(editor, "applyRefusalLabel");
			applyRefusalLabel->setWordWrap(true);
			applyRefusalLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
			applyRefusalLabel->setStyleSheet(QStringLiteral("color: #c00000"));
			applyRefusalLabel->hide();
			verticalLayout->addWidget(applyRefusalLabel);

			retranslateUi(editor);
			// Qt connects slots named on_<object>_<signal> by object name, which is why every
			// object here carries a name.
			QMetaObject::connectSlotsByName(editor);
		}

		void retranslateUi(QWidget*)
		{
			// Texts are looked up in the "AcquisitionSequenceWidget" context, the same context
			// addFrameAcquisitionWidget uses for row labels.
			const auto tr = [](const char* text) {
				return QCoreApplication::translate("AcquisitionSequenceWidget", text);
			};
			frameAcquisitionsGroupBox->setTitle(tr("Frames"));
			addFrameAcquisitionButton->setText(tr("+"));
			removeFrameAcquisitionButton->setText(tr("-"));
			transducerGroupBox->setTitle(tr("Transducer"));
			resetButton->setText(tr("Reset"));
			applyButton->setText(tr("Apply"));
		}
	};

	// Order matters. setupUi must create the form before initGUI installs the TransducerWidget and
	// the connections. A first page must exist before setDefaultParameters builds the initial
	// applied sequence from the pages and emits it. The page gets the unrestricted
	// receive-sampling options set in the initializer list.
	AcquisitionSequenceWidget::AcquisitionSequenceWidget(QWidget* parent, bool transducerEditable)
	    : QWidget(parent),
	      m_ui(std::make_unique<Form>()),
	      m_receiveSamplingFrequencyOptions(FrameAcquisitionWidget::ReceiveSamplingFrequencyUnrestricted{}),
	      m_transducerWidget(new TransducerWidget(this))
	{
		m_ui->setupUi(this);
		// Only editing is disabled; collectFrameAcquisitions still reads the transducer from this
		// widget.
		m_transducerWidget->setEnabled(transducerEditable);
		initGUI();
		addFrameAcquisitionWidget(new FrameAcquisitionWidget(this));
		setDefaultParameters();
	}

	AcquisitionSequenceWidget::~AcquisitionSequenceWidget() = default;

	void AcquisitionSequenceWidget::initGUI()
	{
		QStackedWidget* stack = m_ui->frameAcquisitionsStackedWidget;
		// Removing the current widget each time empties the stack whatever page is shown.
		while (stack->count() > 0)
			stack->removeWidget(stack->currentWidget());
		m_ui->verticalLayout_5->addWidget(m_transducerWidget);

		// The transducer widget is the context object, so the connection ends with it. The
		// argument is ignored because frameAcquisitionChanged reads the transducer back from the
		// widget.
		connect(m_transducerWidget, &TransducerWidget::transducerChanged, m_transducerWidget,
		        [this](const Transducer&) { frameAcquisitionChanged(); });
		QtHelpers::makeExpandable(m_ui->transducerGroupBox);
		connect(m_ui->applyButton, &QPushButton::clicked, this, &AcquisitionSequenceWidget::applyConfigurationChanges);
		connect(m_ui->resetButton, &QPushButton::clicked, this, &AcquisitionSequenceWidget::resetConfigurationChanges);
		// A new page starts from its own defaults on the current transducer and is staged at once.
		connect(m_ui->addFrameAcquisitionButton, &QPushButton::clicked, this, [this] {
			auto* page = new FrameAcquisitionWidget(this);
			page->setTransducer(m_transducerWidget->transducer());
			addFrameAcquisitionWidget(page);
			frameAcquisitionChanged();
		});
		connect(m_ui->removeFrameAcquisitionButton, &QPushButton::clicked, this, [this] {
			// currentRow is -1 without a selection, and removeFrameAcquisitionWidget ignores such
			// indices. refreshButtons enables "-" only with two or more pages.
			removeFrameAcquisitionWidget(m_ui->frameAcquisitionsListWidget->currentRow());
			frameAcquisitionChanged();
		});
		connect(m_ui->frameAcquisitionsListWidget, &QListWidget::currentRowChanged, this, [this](int row) {
			// currentRow becomes -1 when the list is cleared, and a row exists briefly before its
			// page is added in addFrameAcquisitionWidget; the bounds check skips both cases.
			if (row >= 0 && row < m_ui->frameAcquisitionsStackedWidget->count())
				m_ui->frameAcquisitionsStackedWidget->setCurrentIndex(row);
		});
	}

	// Appends a page at the same index in the vector, the list and the stack. The row text uses
	// the new count, so the third page reads "Frame Acquisition 3". The page's signal is connected
	// only here, after its constructor has already emitted its default acquisition, so that first
	// emission reaches nothing in this editor.
	void AcquisitionSequenceWidget::addFrameAcquisitionWidget(FrameAcquisitionWidget* widget)
	{
		m_frameAcquisitionWidgets.push_back(widget);
		connect(widget, &FrameAcquisitionWidget::frameAcquisitionChanged, this, [this] { frameAcquisitionChanged(); });
		QListWidget* list = m_ui->frameAcquisitionsListWidget;
		list->addItem(QCoreApplication::translate("AcquisitionSequenceWidget", "Frame Acquisition %1").arg(static_cast<unsigned>(m_frameAcquisitionWidgets.size())));
		list->setCurrentRow(list->count() - 1);
		m_ui->frameAcquisitionsStackedWidget->addWidget(widget);
		m_ui->frameAcquisitionsStackedWidget->setCurrentWidget(widget);
		// Pages added later receive the options last stored by setReceiveSamplingFrequencyOptions.
		widget->setReceiveSamplingFrequencyOptions(m_receiveSamplingFrequencyOptions);
	}

	void AcquisitionSequenceWidget::removeFrameAcquisitionWidget(int index)
	{
		// Out-of-range indices, including -1 for no current row, do nothing.
		if (index < 0 || index >= int(m_frameAcquisitionWidgets.size()))
			return;
		FrameAcquisitionWidget* widget = m_frameAcquisitionWidgets[std::size_t(index)];
		// Removal from the stack and the vector at the same index keeps both aligned with the list
		// rows.
		m_ui->frameAcquisitionsStackedWidget->removeWidget(widget);
		m_frameAcquisitionWidgets.erase(m_frameAcquisitionWidgets.begin() + index);
		// Rows are numbered by position: dropping the last text keeps them numbered 1 to n without a gap.
		QListWidget* list = m_ui->frameAcquisitionsListWidget;
		delete list->takeItem(list->count() - 1);
		widget->setParent(nullptr);
		// The page is detached from the stack and left to the event loop to delete.
		widget->deleteLater();
		// Marks the edit as pending and refreshes the buttons; the "-" handler restages
		// afterwards.
		setUserMadeChanges();
	}

	void AcquisitionSequenceWidget::clearFrameAcquisitionWidgets()
	{
		// The list is emptied first; the vector is cleared only after the loop has walked it to
		// detach and schedule every page for deletion.
		m_ui->frameAcquisitionsListWidget->clear();
		for (FrameAcquisitionWidget* widget : m_frameAcquisitionWidgets)
		{
			m_ui->frameAcquisitionsStackedWidget->removeWidget(widget);
			widget->setParent(nullptr);
			widget->deleteLater();
		}
		m_frameAcquisitionWidgets.clear();
	}

	std::vector<FrameAcquisition> AcquisitionSequenceWidget::collectFrameAcquisitions()
	{
		// The transducer editor's transducer is pushed into every page before its acquisition is
		// read. Each page is therefore reconfigured on it and its refusal refreshed, which is why
		// refusals are scanned only after collecting.
		const Transducer& transducer = m_transducerWidget->transducer();
		std::vector<FrameAcquisition> acquisitions;
		acquisitions.reserve(m_frameAcquisitionWidgets.size());
		for (FrameAcquisitionWidget* page : m_frameAcquisitionWidgets)
		{
			page->setTransducer(transducer);
			acquisitions.push_back(page->frameAcquisition());
		}
		return acquisitions;
	}

	void AcquisitionSequenceWidget::frameAcquisitionChanged()
	{
		try
		{
			std::vector<FrameAcquisition> acquisitions = collectFrameAcquisitions();
			// A refused page kept its previous acquisition: the candidate would not be what the
			// pages show, so "Apply" refuses until the pages are taken.
			m_stagedRefusal.reset();
			// Stops at the first refusing page in page order; later pages are not scanned, and the
			// message numbers pages from 1.
			for (std::size_t i = 0; i < m_frameAcquisitionWidgets.size() && !m_stagedRefusal; ++i)
				if (const std::optional<std::string>& refusal = m_frameAcquisitionWidgets[i]->refusal())
					m_stagedRefusal = fmt::format(kPageRefused, i + 1, *refusal);
			// Building the candidate may throw. The catch then logs, and m_properties and the
			// buttons stay as they were, though m_stagedRefusal has already been updated.
			const AcquisitionSequence candidate(std::move(acquisitions));
			Properties staged;
			// Written into a local Properties, so m_properties is replaced only once the
			// configuration is complete.
			candidate.configuration(&staged);
			m_properties = std::move(staged);
			setUserMadeChanges();
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, "", kStagingFailed, e.what());
		}
	}

	void AcquisitionSequenceWidget::applyConfigurationChanges()
	{
		// With no pending change only the buttons are refreshed.
		if (m_userMadeChanges)
		{
			// A refusal leaves the applied sequence, and so the stream, as they were; the edit
			// stays staged so that it can be mended or reset.
			std::optional<std::string> refusal = m_stagedRefusal;
			if (!refusal)
				refusal = m_acquisitionSequence.configureChecked(&m_properties);
			if (refusal)
			{
				showApplyRefusal(QString::fromStdString(fmt::format(kApplyRefused, *refusal)));
				refreshButtons();
				return;
			}
			showApplyRefusal({});
			// Cleared before emitting, so a receiver calling refuseApplied during the emission can
			// set it back to true.
			m_userMadeChanges = false;
			// A copy: a receiver that refuses it (`refuseApplied`) replaces the applied sequence.
			const AcquisitionSequence applied = m_acquisitionSequence;
			Q_EMIT acquisitionSequenceChanged(applied);
		}
		refreshButtons();
	}

	QString AcquisitionSequenceWidget::applyRefusal() const { return m_ui->applyRefusalLabel->text(); }

	void AcquisitionSequenceWidget::refuseApplied(const AcquisitionSequence& running, const std::string& reason)
	{
		// A running sequence without frame acquisitions keeps the current applied one.
		if (running.numFrameAcquisitions() > 0)
			m_acquisitionSequence = running;
		// Gets the same "Not applied:" prefix as Apply's own refusals.
		showApplyRefusal(QString::fromStdString(fmt::format(kApplyRefused, reason)));
		// Keeps Apply and Reset enabled, so the staged edit can be retried or dropped.
		m_userMadeChanges = true;
		refreshButtons();
	}

	void AcquisitionSequenceWidget::showApplyRefusal(const QString& refusal)
	{
		m_ui->applyRefusalLabel->setText(refusal);
		// The label is visible exactly while it has text.
		m_ui->applyRefusalLabel->setVisible(!refusal.isEmpty());
	}

	void AcquisitionSequenceWidget::resetConfigurationChanges()
	{
		// The applied sequence may have been emptied by an "Apply" whose configuration did not
		// read back; the pages then stay as they are.
		try
		{
			// Rebuilds pages, transducer and staged properties from the applied sequence,
			// discarding the staged edit.
			setAcquisitionSequence(m_acquisitionSequence);
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, "", kResetFailed, e.what());
		}
	}

	void AcquisitionSequenceWidget::setAcquisitionSequence(const AcquisitionSequence& acquisitionSequence)
	{
		// Validates first: a rejected sequence leaves the applied one and the editor as they were.
		m_acquisitionSequence = acquisitionSequence;
		// Writes the applied configuration into m_properties, so after this call the staged state
		// equals the applied one.
		m_acquisitionSequence.configuration(&m_properties);
		// Pages are rebuilt from scratch. setFrameAcquisition on a new page does not call its
		// createAndSignalFrameAcquisition, and the page's signal is connected only afterwards in
		// addFrameAcquisitionWidget.
		clearFrameAcquisitionWidgets();
		for (const FrameAcquisition& acquisition : m_acquisitionSequence.frameAcquisitions())
		{
			auto* page = new FrameAcquisitionWidget(this);
			page->setFrameAcquisition(acquisition);
			addFrameAcquisitionWidget(page);
		}
		m_transducerWidget->setTransducer(m_acquisitionSequence.transducer());
		// The flags and the refusal are reset only after the pages and the transducer are in
		// place. Any staging triggered through the connected signals while setting them is
		// discarded here.
		m_userMadeChanges = false;
		m_stagedRefusal.reset();
		showApplyRefusal({});
		refreshButtons();
	}

	void AcquisitionSequenceWidget::setReceiveSamplingFrequencyOptions(ReceiveSamplingFrequencyOptions options)
	{
		// Stored for pages added later and forwarded to each current page. A page whose value gets
		// clamped may emit and so stage a change through its connection.
		m_receiveSamplingFrequencyOptions = options;
		for (FrameAcquisitionWidget* page : m_frameAcquisitionWidgets)
			page->setReceiveSamplingFrequencyOptions(m_receiveSamplingFrequencyOptions);
		refreshButtons();
	}

	void AcquisitionSequenceWidget::setTransducer(const Transducer& transducer, bool applyImmediately)
	{
		m_transducerWidget->setTransducer(transducer);
		// Stages on the new transducer first. With applyImmediately the staged configuration is
		// then applied and emitted; otherwise it is left pending.
		frameAcquisitionChanged();
		if (applyImmediately)
		{
			applyConfigurationChanges();
			return;
		}
		refreshButtons();
		setUserMadeChanges();
	}

	void AcquisitionSequenceWidget::setDefaultParameters()
	{
		// Builds the first applied sequence from the pages present at construction. Its
		// configuration becomes m_properties and configures m_acquisitionSequence, which is
		// emitted. Running from the constructor, this emission reaches no connection made after
		// construction.
		const AcquisitionSequence sequence(collectFrameAcquisitions());
		m_properties.clear();
		sequence.configuration(&m_properties);
		refreshButtons();
		m_acquisitionSequence.configure(&m_properties);
		Q_EMIT acquisitionSequenceChanged(m_acquisitionSequence);
		// Cleared last, after the emission, so the initial state has no pending edit.
		m_userMadeChanges = false;
	}

	void AcquisitionSequenceWidget::setUserMadeChanges()
	{
		m_userMadeChanges = true;
		refreshButtons();
	}

	// The argument is ignored.
	void AcquisitionSequenceWidget::updateGUI(bool) { refreshButtons(); }

	void AcquisitionSequenceWidget::refreshButtons()
	{
		m_ui->applyButton->setEnabled(m_userMadeChanges);
		m_ui->resetButton->setEnabled(m_userMadeChanges);
		// "-" needs at least two pages, so the button cannot remove the only page.
		m_ui->removeFrameAcquisitionButton->setEnabled(m_frameAcquisitionWidgets.size() >= 2);
	}
}

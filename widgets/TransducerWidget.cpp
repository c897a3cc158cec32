/*
 * Keeps the transducer being edited as a set of configuration keys in `m_properties` and mirrors
 * them in a widget tree that `Form` builds in code. Every edit path (type buttons, spin boxes,
 * `switchType`, `setDefaultParameters`) follows the same pattern: it writes a key, optionally
 * refreshes the widgets through `updateGUI`, then calls `createAndSignalTransducer`, which
 * rebuilds the transducer only from usable keys. The constructor's order matters: `setupUi` must
 * create the widgets before `initGUI` connects them, and the defaults are applied last. The
 * emission from that final step reaches no outside receiver, because none can connect before the
 * constructor returns.
 */
#include "widgets/TransducerWidget.h"

#include <velquari/Gui/QtHelpers.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace Velquari::US
{
	namespace
	{
		// These key names are shared by `setDefaultParameters`, `updateGUI`, the spin-box
		// reactions and the validity check, so renaming one changes it everywhere. The type values
		// are compared to a `std::string` with `==`.
		constexpr const char* kKeyType = "type";
		constexpr const char* kKeyPitch = "pitch";
		constexpr const char* kKeyNumberElements = "numberElements";
		constexpr const char* kKeyRadius = "radiusCurvature";
		constexpr const char* kLinear = "linear";
		constexpr const char* kConvex = "convex";
	}

	// Every widget is created with a Qt parent inside `editor`, so Qt deletes them. `Form` only
	// keeps pointers to them.
	struct TransducerWidget::Form
	{
		QVBoxLayout* verticalLayout;
		QGroupBox* transducerTypeButtonsGroupBox;
		QHBoxLayout* horizontalLayout;
		QPushButton* linearButton;
		QPushButton* convexButton;
		QButtonGroup* transducerTypeButtonGroup;
		QWidget* widget;
		QFormLayout* formLayout_4;
		QLabel* pitchLabel;
		QDoubleSpinBox* pitchDoubleSpinBox;
		QLabel* numberElementsLabel;
		QSpinBox* numberElementsSpinBox;
		QLabel* radiusLabel;
		QDoubleSpinBox* radiusDoubleSpinBox;

		void setupUi(QWidget* editor)
		{
			if (editor->objectName().isEmpty())
				editor->setObjectName(QString::fromUtf8("TransducerWidget"));
			editor->resize(369, 150);
			verticalLayout = new QVBoxLayout(editor);
			verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
			// The layout keeps its default top, right and bottom margins; only the left margin is
			// set to 0.
			int left = 0, top = 0, right = 0, bottom = 0;
			verticalLayout->getContentsMargins(&left, &top, &right, &bottom);
			verticalLayout->setContentsMargins(0, top, right, bottom);

			transducerTypeButtonsGroupBox = new QGroupBox(editor);
			transducerTypeButtonsGroupBox->setObjectName(QString::fromUtf8("transducerTypeButtonsGroupBox"));
			horizontalLayout = new QHBoxLayout(transducerTypeButtonsGroupBox);
			horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
			// A `QButtonGroup` is exclusive by default, so checking one type button unchecks the
			// other.
			transducerTypeButtonGroup = new QButtonGroup(editor);
			transducerTypeButtonGroup->setObjectName(QString::fromUtf8("transducerTypeButtonGroup"));
			linearButton = new QPushButton(transducerTypeButtonsGroupBox);
			linearButton->setObjectName(QString::fromUtf8("linearButton"));
			linearButton->setCheckable(true);
			transducerTypeButtonGroup->addButton(linearButton);
			horizontalLayout->addWidget(linearButton);
			convexButton = new QPushButton(transducerTypeButtonsGroupBox);
			convexButton->setObjectName(QString::fromUtf8("convexButton"));
			convexButton->setCheckable(true);
			transducerTypeButtonGroup->addButton(convexButton);
			horizontalLayout->addWidget(convexButton);
			verticalLayout->addWidget(transducerTypeButtonsGroupBox);

			widget = new QWidget(editor);
			widget->setObjectName(QString::fromUtf8("widget"));
			formLayout_4 = new QFormLayout(widget);
			formLayout_4->setObjectName(QString::fromUtf8("formLayout_4"));
			pitchLabel = new QLabel(widget);
			pitchLabel->setObjectName(QString::fromUtf8("pitchLabel"));
			formLayout_4->setWidget(0, QFormLayout::LabelRole, pitchLabel);
			pitchDoubleSpinBox = new QDoubleSpinBox(widget);
			pitchDoubleSpinBox->setObjectName(QString::fromUtf8("pitchDoubleSpinBox"));
			// Pitch ranges from 0 to 10 mm. A pitch of 0 can be entered here but is refused by
			// `createAndSignalTransducer`.
			pitchDoubleSpinBox->setDecimals(3);
			pitchDoubleSpinBox->setMaximum(10.0);
			pitchDoubleSpinBox->setSingleStep(0.01);
			formLayout_4->setWidget(0, QFormLayout::FieldRole, pitchDoubleSpinBox);
			numberElementsLabel = new QLabel(widget);
			numberElementsLabel->setObjectName(QString::fromUtf8("numberElementsLabel"));
			formLayout_4->setWidget(1, QFormLayout::LabelRole, numberElementsLabel);
			numberElementsSpinBox = new QSpinBox(widget);
			numberElementsSpinBox->setObjectName(QString::fromUtf8("numberElementsSpinBox"));
			// A count of 1 can be entered here, but `createAndSignalTransducer` needs at least 2
			// elements.
			numberElementsSpinBox->setMinimum(1);
			numberElementsSpinBox->setMaximum(320);
			formLayout_4->setWidget(1, QFormLayout::FieldRole, numberElementsSpinBox);
			radiusLabel = new QLabel(widget);
			radiusLabel->setObjectName(QString::fromUtf8("radiusLabel"));
			formLayout_4->setWidget(2, QFormLayout::LabelRole, radiusLabel);
			radiusDoubleSpinBox = new QDoubleSpinBox(widget);
			radiusDoubleSpinBox->setObjectName(QString::fromUtf8("radiusDoubleSpinBox"));
			// The radius ranges from 0 to 150 mm with the default two decimals. A radius of 0 can
			// be entered but is refused for a convex array.
			radiusDoubleSpinBox->setMaximum(150.0);
			formLayout_4->setWidget(2, QFormLayout::FieldRole, radiusDoubleSpinBox);
			verticalLayout->addWidget(widget);

			retranslateUi(editor);
			QMetaObject::connectSlotsByName(editor);
		}

		void retranslateUi(QWidget*)
		{
			// Texts are translated under the context "TransducerWidget".
			const auto tr = [](const char* text) { return QCoreApplication::translate("TransducerWidget", text); };
			transducerTypeButtonsGroupBox->setTitle(tr("Transducer Type"));
			linearButton->setText(tr("Linear"));
			convexButton->setText(tr("Convex"));
			pitchLabel->setText(tr("Pitch"));
			pitchDoubleSpinBox->setSuffix(tr("mm"));
			numberElementsLabel->setText(tr("Number elements"));
			radiusLabel->setText(tr("Radius"));
			radiusDoubleSpinBox->setSuffix(tr("mm"));
		}
	};

	TransducerWidget::TransducerWidget(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Form>())
	{
		m_ui->setupUi(this);
		initGUI();
		setDefaultParameters();
	}

	TransducerWidget::~TransducerWidget() = default;

	void TransducerWidget::initGUI()
	{
		// The exclusive group also emits `toggled(false)` for the button being unchecked. Ignoring
		// that emission makes each switch run `switchType` exactly once. Passing the button as
		// context drops the connection when the button is destroyed.
		connect(m_ui->linearButton, &QPushButton::toggled, m_ui->linearButton, [this](bool checked) {
			if (checked)
				switchLinear();
		});
		connect(m_ui->convexButton, &QPushButton::toggled, m_ui->convexButton, [this](bool checked) {
			if (checked)
				switchConvex();
		});
		// Each spin box stores its own key and then tries a rebuild. `updateGUI` sets these values
		// silently, so a refresh does not loop back here.
		connect(m_ui->pitchDoubleSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), m_ui->pitchDoubleSpinBox,
		        [this](double mm) {
			        m_properties.setParam(kKeyPitch, mm);
			        createAndSignalTransducer();
		        });
		connect(m_ui->numberElementsSpinBox, qOverload<int>(&QSpinBox::valueChanged), m_ui->numberElementsSpinBox,
		        [this](int count) {
			        m_properties.setParam(kKeyNumberElements, count);
			        createAndSignalTransducer();
		        });
		connect(m_ui->radiusDoubleSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), m_ui->radiusDoubleSpinBox,
		        [this](double mm) {
			        m_properties.setParam(kKeyRadius, mm);
			        createAndSignalTransducer();
		        });
	}

	void TransducerWidget::setTransducer(const Transducer& transducer)
	{
		// The transducer writes its keys into `m_properties` before it is copied. `updateGUI`
		// changes the radius field only when a radius key is present. Nothing is emitted from
		// here.
		transducer.configuration(&m_properties);
		m_transducer = transducer;
		updateGUI();
	}

	void TransducerWidget::setDefaultParameters()
	{
		// Clearing first removes keys left by a transducer set earlier. The radius of 50 is stored
		// even though the default type is linear, so a later switch to convex finds it.
		m_properties.clear();
		m_properties.setParam(kKeyType, std::string(kLinear));
		m_properties.setParam(kKeyPitch, 0.15);
		m_properties.setParam(kKeyNumberElements, 64);
		m_properties.setParam(kKeyRadius, 50);
		updateGUI();
		createAndSignalTransducer();
	}

	void TransducerWidget::switchLinear() { switchType(kLinear); }

	void TransducerWidget::switchConvex() { switchType(kConvex); }

	void TransducerWidget::switchType(const char* type)
	{
		m_properties.setParam(kKeyType, std::string(type));
		updateGUI();
		createAndSignalTransducer();
	}

	void TransducerWidget::updateGUI()
	{
		// A missing pitch or count key leaves 0 to show; the element spin box clamps that 0 to its
		// minimum of 1.
		double pitch = 0;
		m_properties.param(kKeyPitch, pitch);
		QtHelpers::setSilent(m_ui->pitchDoubleSpinBox, pitch);
		int count = 0;
		m_properties.param(kKeyNumberElements, count);
		QtHelpers::setSilent(m_ui->numberElementsSpinBox, count);
		double radius = 0;
		if (m_properties.param(kKeyRadius, radius))
			QtHelpers::setSilent(m_ui->radiusDoubleSpinBox, radius);

		// A type that is neither linear nor convex leaves both the buttons and the radius field's
		// enabled state unchanged.
		std::string type;
		m_properties.param(kKeyType, type);
		if (type == kLinear)
		{
			QtHelpers::setSilent(m_ui->linearButton, true);
			m_ui->radiusDoubleSpinBox->setEnabled(false);
		}
		else if (type == kConvex)
		{
			QtHelpers::setSilent(m_ui->convexButton, true);
			m_ui->radiusDoubleSpinBox->setEnabled(true);
		}
	}

	void TransducerWidget::createAndSignalTransducer()
	{
		int count = 0;
		double pitch = 0;
		// Example: a count of 1, or a pitch of 0, returns here. `m_transducer` keeps its last
		// usable state, while the keys remain as entered. Writing `!(pitch > 0)` also rejects NaN.
		if (!m_properties.param(kKeyNumberElements, count) || !m_properties.param(kKeyPitch, pitch))
			return;
		if (count < 2 || !(pitch > 0))
			return;
		// A convex array needs a radius above 0: on a radius of 0 its element positions are not finite.
		std::string type;
		double radius = 0;
		// The radius is checked only for a convex array. With the defaults of 64 elements and a
		// 0.15 mm pitch, switching to convex passes when the radius is 50 and returns when it is
		// 0.
		if (m_properties.param(kKeyType, type) && type == kConvex &&
		    !(m_properties.param(kKeyRadius, radius) && radius > 0 && std::isfinite(radius)))
			return;
		m_transducer.configure(&m_properties);
		Q_EMIT transducerChanged(m_transducer);
	}
}

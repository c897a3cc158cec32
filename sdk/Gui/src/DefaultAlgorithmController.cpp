#include <velquari/Gui/DefaultAlgorithmController.h>

#include <velquari/Core/Parameter.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/Algorithm.h>

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpinBox>

#include <climits>

namespace Velquari
{
	namespace
	{
		constexpr const char* kLogCategory = "DefaultAlgorithmController";

		/// The attribute's value read as T, or `fallback`.
		template <class T>
		T attribute(const std::vector<std::pair<std::string, std::string>>& attributes, const char* name, T fallback)
		{
			for (const auto& [key, text] : attributes)
				if (key == name)
				{
					T value = fallback;
					return detail::fromText(text, value) ? value : fallback;
				}
			return fallback;
		}
	}

	/// One parameter's field; exactly one of the pointers is set.
	struct DefaultAlgorithmController::Row
	{
		std::string name;
		QCheckBox* check = nullptr;
		QSpinBox* integer = nullptr;
		QDoubleSpinBox* number = nullptr;
		QLineEdit* text = nullptr;
	};

	DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, std::string title, bool showProgress,
	                                                       bool showCompute, QWidget* parent)
	    : QWidget(parent),
	      AlgorithmController(algorithm),
	      m_title(std::move(title)),
	      m_showProgress(showProgress),
	      m_showCompute(showCompute),
	      m_layout(new QFormLayout(this))
	{
		setObjectName(QString::fromUtf8("DefaultAlgorithmController"));
		if (!algorithm)
			return;
		for (ParameterBase* parameter : algorithm->parameters())
			addRow(parameter->name(), parameter->attributes(), parameter->valueTypeName());
		m_observer = std::make_unique<AlgorithmObserver>(algorithm, this, "updateGUI");
		updateGUI();
	}

	DefaultAlgorithmController::~DefaultAlgorithmController() = default;

	void DefaultAlgorithmController::init() { updateGUI(); }

	void DefaultAlgorithmController::addRow(const std::string& name,
	                                        const std::vector<std::pair<std::string, std::string>>& attributes,
	                                        const std::string& valueType)
	{
		auto row = std::make_unique<Row>();
		row->name = name;
		QWidget* field = nullptr;
		if (valueType == "bool")
		{
			row->check = new QCheckBox(this);
			connect(row->check, &QCheckBox::toggled, this,
			        [this, name](bool on) { edited(name, detail::toText(on)); });
			field = row->check;
		}
		else if (valueType == "integer" || valueType == "enumeration")
		{
			row->integer = new QSpinBox(this);
			row->integer->setRange(attribute(attributes, "min", INT_MIN), attribute(attributes, "max", INT_MAX));
			row->integer->setSingleStep(attribute(attributes, "step", 1));
			row->integer->setSuffix(QString::fromStdString(attribute<std::string>(attributes, "suffix", "")));
			connect(row->integer, qOverload<int>(&QSpinBox::valueChanged), this,
			        [this, name](int v) { edited(name, detail::toText(v)); });
			field = row->integer;
		}
		else if (valueType == "number")
		{
			row->number = new QDoubleSpinBox(this);
			row->number->setDecimals(attribute(attributes, "decimals", 3));
			row->number->setRange(attribute(attributes, "min", -1e9), attribute(attributes, "max", 1e9));
			row->number->setSingleStep(attribute(attributes, "step", 1.0));
			row->number->setSuffix(QString::fromStdString(attribute<std::string>(attributes, "suffix", "")));
			connect(row->number, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
			        [this, name](double v) { edited(name, detail::toText(v)); });
			field = row->number;
		}
		else
		{
			row->text = new QLineEdit(this);
			QLineEdit* line = row->text;
			connect(line, &QLineEdit::editingFinished, this,
			        [this, name, line] { edited(name, line->text().toStdString()); });
			field = line;
		}
		field->setObjectName(QString::fromStdString(name));
		m_layout->addRow(QString::fromStdString(name), field);
		m_rows.push_back(std::move(row));
	}

	void DefaultAlgorithmController::edited(const std::string& name, const std::string& value)
	{
		if (!m_configureOnChanged)
		{
			m_pending.setParam(name, value);
			return;
		}
		Properties p;
		p.setParam(name, value);
		configureAlgorithm(p);
		updateGUI();
	}

	void DefaultAlgorithmController::applyConfiguration()
	{
		if (m_pending.empty())
			return;
		const Properties pending = m_pending;
		m_pending.clear();
		configureAlgorithm(pending);
		updateGUI();
	}

	bool DefaultAlgorithmController::configureAlgorithm(const Properties& p)
	{
		Algorithm* target = m_observer ? m_observer->algorithm() : nullptr;
		if (!target)
			return false;
		// An exception must not pass through Qt's signal delivery.
		return QtHelpers::runCatching(kLogCategory, "Configuring the algorithm", [&] { target->configure(&p); });
	}

	void DefaultAlgorithmController::updateGUI()
	{
		Algorithm* target = m_observer ? m_observer->algorithm() : nullptr;
		if (!target)
			return;
		Properties current;
		target->configuration(&current);
		for (const auto& row : m_rows)
		{
			const std::optional<std::string> text = current.paramText(row->name);
			if (!text)
				continue;
			if (row->check)
			{
				bool on = false;
				if (detail::fromText(*text, on))
					QtHelpers::setSilent(row->check, on);
			}
			else if (row->integer)
			{
				int v = 0;
				if (detail::fromText(*text, v))
					QtHelpers::setSilent(row->integer, v);
			}
			else if (row->number)
			{
				double v = 0;
				if (detail::fromText(*text, v))
					QtHelpers::setSilent(row->number, v);
			}
			else if (!row->text->hasFocus())
			{
				const QSignalBlocker blocker(row->text);
				row->text->setText(QString::fromStdString(*text));
			}
		}
	}
}

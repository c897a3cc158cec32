/*
 * Builds a form with one row per parameter of an algorithm and keeps the form and the algorithm in
 * step. `addRow` picks each field from the parameter's value type and attributes and sends its
 * edits to `edited`, which either configures the algorithm at once or collects the value in
 * `m_pending` until `applyConfiguration`. `updateGUI` reads the whole configuration back into the
 * fields with their signals blocked, so a refresh never comes back as an edit. The
 * `AlgorithmObserver` runs `updateGUI` when a parameter changes and reports the algorithm as null
 * once it is destroyed; from then on both directions do nothing.
 */
#include <velquari/Gui/DefaultAlgorithmController.h>

#include <velquari/Core/Parameter.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/Algorithm.h>

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpinBox>

#include <cctype>
#include <climits>
#include <sstream>

namespace Velquari
{
	namespace
	{
		constexpr const char* kLogCategory = "DefaultAlgorithmController";

		/// The attribute's value read as T, or `fallback`.
		template <class T>
		T attribute(const std::vector<std::pair<std::string, std::string>>& attributes, const char* name, T fallback)
		{
			// Only the first entry with a matching key counts; a missing key, or text that
			// `detail::fromText` cannot read as T, gives `fallback`.
			for (const auto& [key, text] : attributes)
				if (key == name)
				{
					T value = fallback;
					return detail::fromText(text, value) ? value : fallback;
				}
			return fallback;
		}

		// False past the end, so callers may look at i + 1 when i is the last character.
		bool upperAt(const std::string& text, std::size_t i)
		{
			return i < text.size() && std::isupper(static_cast<unsigned char>(text[i]));
		}

		/// The row's label: the "label" attribute, or the name in words ("beamformerType" ->
		/// "Beamformer type", "useGPU" -> "Use GPU"), with the unit of the "suffix" attribute.
		std::string parameterLabel(const std::string& name,
		                           const std::vector<std::pair<std::string, std::string>>& attributes)
		{
			std::string label = attribute<std::string>(attributes, "label", "");
			if (label.empty())
				for (std::size_t i = 0; i < name.size(); ++i)
				{
					const int c = static_cast<unsigned char>(name[i]);
					// A capital keeps its case when a capital neighbour marks it as part of an
					// acronym. For "useGPU", 'G' (index 3) has a capital after it, so it stays 'G'
					// and gets a space because the character before it is lower case. 'P' and 'U'
					// follow a capital and have no lower-case letter after them, so no space is
					// added: "Use GPU".
					const bool acronym = upperAt(name, i) && ((i > 0 && upperAt(name, i - 1)) || upperAt(name, i + 1));
					// A capital starts a word, except inside an acronym that goes on.
					const bool acronymGoesOn = i > 0 && upperAt(name, i - 1) &&
					                           (i + 1 == name.size() || !std::islower(static_cast<unsigned char>(name[i + 1])));
					if (i > 0 && upperAt(name, i) && !acronymGoesOn)
						label += ' ';
					label += char(i == 0 ? std::toupper(c) : acronym ? c : std::tolower(c));
				}
			// The label's unit has its leading spaces trimmed, but the boxes get the suffix as
			// written: " mm" gives "Depth (mm)" in the label and a box text such as "5.000 mm".
			std::string unit = attribute<std::string>(attributes, "suffix", "");
			unit.erase(0, unit.find_first_not_of(' '));
			if (!unit.empty())
				label += " (" + unit + ")";
			return label;
		}

		void configureIntegerBox(QSpinBox& box, const std::vector<std::pair<std::string, std::string>>& attributes)
		{
			box.setRange(attribute(attributes, "min", INT_MIN), attribute(attributes, "max", INT_MAX));
			box.setSingleStep(attribute(attributes, "step", 1));
			box.setSuffix(QString::fromStdString(attribute<std::string>(attributes, "suffix", "")));
		}

		void configureNumberBox(QDoubleSpinBox& box, const std::vector<std::pair<std::string, std::string>>& attributes)
		{
			// Decimals are set before the range because changing them can change a double spin
			// box's minimum, maximum and value.
			box.setDecimals(attribute(attributes, "decimals", 3));
			box.setRange(attribute(attributes, "min", -1e9), attribute(attributes, "max", 1e9));
			box.setSingleStep(attribute(attributes, "step", 1.0));
			box.setSuffix(QString::fromStdString(attribute<std::string>(attributes, "suffix", "")));
		}
	}

	/// One parameter's field; exactly one of the pointers (or the list of vector elements) is set.
	struct DefaultAlgorithmController::Row
	{
		std::string name;
		QCheckBox* check = nullptr;
		QSpinBox* integer = nullptr;
		QComboBox* choice = nullptr;
		QDoubleSpinBox* number = nullptr;
		QLineEdit* text = nullptr;
		std::vector<QSpinBox*> integers;
		std::vector<QDoubleSpinBox*> numbers;

		/// The elements of a vector field, space-separated as parameters are written.
		std::string vectorText() const
		{
			std::string text;
			for (const QSpinBox* box : integers)
				text += (text.empty() ? "" : " ") + detail::toText(box->value());
			for (const QDoubleSpinBox* box : numbers)
				text += (text.empty() ? "" : " ") + detail::toText(box->value());
			return text;
		}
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
		// Without an algorithm the form stays empty and no observer exists, so `updateGUI` and
		// `configureAlgorithm` do nothing.
		if (!algorithm)
			return;
		for (ParameterBase* parameter : algorithm->parameters())
			addRow(parameter->name(), parameter->attributes(), parameter->valueTypeName());
		// Made only after every row exists, because its notifications run `updateGUI` over
		// `m_rows`. It invokes "updateGUI" by name, so that must stay a slot or invokable method.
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
		const std::string values = attribute<std::string>(attributes, "values", "");
		// "2 integers", "3 numbers": a vector of that many elements.
		int vectorSize = 0;
		bool integerVector = false;
		{
			std::istringstream words(valueType);
			std::string kind;
			// "3 numbers" gives three double boxes and "2 integers" gives two int boxes. A count
			// outside 1 to 4, another word, or a type with no leading count such as "bool" sets
			// `vectorSize` to 0.
			if (words >> vectorSize >> kind && (kind == "integers" || kind == "numbers") && vectorSize > 0 &&
			    vectorSize <= 4)
				integerVector = kind == "integers";
			else
				vectorSize = 0;
		}
		if (valueType == "bool")
		{
			row->check = new QCheckBox(this);
			connect(row->check, &QCheckBox::toggled, this,
			        [this, name](bool on) { edited(name, detail::toText(on)); });
			field = row->check;
		}
		else if ((valueType == "integer" || valueType == "enumeration") && !values.empty())
		{
			// One named choice per value, from 0.
			row->choice = new QComboBox(this);
			std::istringstream list(values);
			// "Delay and sum, Plane wave" gives two items, each trimmed of surrounding spaces; an
			// item's index is the value that is sent and shown.
			for (std::string item; std::getline(list, item, ',');)
			{
				item.erase(0, item.find_first_not_of(' '));
				item.erase(item.find_last_not_of(' ') + 1);
				row->choice->addItem(QString::fromStdString(item));
			}
			// Connected after filling, because adding the first item moves the current index from
			// -1 to 0, and that must not count as an edit.
			connect(row->choice, qOverload<int>(&QComboBox::currentIndexChanged), this,
			        [this, name](int v) { edited(name, detail::toText(v)); });
			field = row->choice;
		}
		else if (valueType == "integer" || valueType == "enumeration")
		{
			row->integer = new QSpinBox(this);
			configureIntegerBox(*row->integer, attributes);
			// Connected after `configureIntegerBox`, so a value clamped into the new range is not
			// reported as an edit.
			connect(row->integer, qOverload<int>(&QSpinBox::valueChanged), this,
			        [this, name](int v) { edited(name, detail::toText(v)); });
			field = row->integer;
		}
		else if (vectorSize > 0)
		{
			// One box per element, side by side.
			field = new QWidget(this);
			auto* elements = new QHBoxLayout(field);
			elements->setContentsMargins(0, 0, 0, 0);
			// The lambdas keep this raw pointer: the Row stays on the heap when its unique_ptr
			// moves into `m_rows`. Each element edit sends the text of the whole vector.
			Row* target = row.get();
			for (int i = 0; i < vectorSize; ++i)
			{
				QAbstractSpinBox* box = nullptr;
				if (integerVector)
				{
					auto* integer = new QSpinBox(field);
					configureIntegerBox(*integer, attributes);
					connect(integer, qOverload<int>(&QSpinBox::valueChanged), this,
					        [this, name, target](int) { edited(name, target->vectorText()); });
					row->integers.push_back(integer);
					box = integer;
				}
				else
				{
					auto* number = new QDoubleSpinBox(field);
					configureNumberBox(*number, attributes);
					connect(number, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
					        [this, name, target](double) { edited(name, target->vectorText()); });
					row->numbers.push_back(number);
					box = number;
				}
				// Elements are named after the parameter plus their index, e.g. "origin0" and
				// "origin1"; the container gets the bare name below.
				box->setObjectName(QString::fromStdString(name + std::to_string(i)));
				elements->addWidget(box);
			}
		}
		else if (valueType == "number")
		{
			row->number = new QDoubleSpinBox(this);
			configureNumberBox(*row->number, attributes);
			connect(row->number, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
			        [this, name](double v) { edited(name, detail::toText(v)); });
			field = row->number;
		}
		else
		{
			row->text = new QLineEdit(this);
			QLineEdit* line = row->text;
			// Sent only when editing finishes (Return or loss of focus), not on each keystroke.
			connect(line, &QLineEdit::editingFinished, this,
			        [this, name, line] { edited(name, line->text().toStdString()); });
			field = line;
		}
		field->setObjectName(QString::fromStdString(name));
		m_layout->addRow(QString::fromStdString(parameterLabel(name, attributes)), field);
		m_rows.push_back(std::move(row));
	}

	void DefaultAlgorithmController::edited(const std::string& name, const std::string& value)
	{
		// With configure-on-change off, the edit waits for `applyConfiguration`. Otherwise it is
		// applied alone and the refresh puts back the algorithm's own value if the algorithm
		// adjusted or rejected it, or threw.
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
		// Cleared before configuring, so the pending edits are dropped even when configuring
		// fails; `updateGUI` then shows what the algorithm actually holds.
		const Properties pending = m_pending;
		m_pending.clear();
		configureAlgorithm(pending);
		updateGUI();
	}

	bool DefaultAlgorithmController::configureAlgorithm(const Properties& p)
	{
		// Null once the algorithm is destroyed; this also returns false when configuring threw.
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
		// Rows whose parameter is missing, whose text does not parse, or whose choice index lies
		// outside the list keep their current state.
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
			else if (row->choice)
			{
				int v = 0;
				if (detail::fromText(*text, v) && v >= 0 && v < row->choice->count())
					QtHelpers::setSilent(row->choice, v);
			}
			else if (row->number)
			{
				double v = 0;
				if (detail::fromText(*text, v))
					QtHelpers::setSilent(row->number, v);
			}
			else if (!row->integers.empty() || !row->numbers.empty())
			{
				// Elements are read in order. Once the text runs out or fails to parse, the stream
				// stays failed and the remaining boxes keep their values, so "1 2" for three boxes
				// changes only the first two.
				std::istringstream elements(*text);
				for (QSpinBox* box : row->integers)
				{
					int v = 0;
					if (elements >> v)
						QtHelpers::setSilent(box, v);
				}
				for (QDoubleSpinBox* box : row->numbers)
				{
					double v = 0;
					if (elements >> v)
						QtHelpers::setSilent(box, v);
				}
			}
			else if (!row->text->hasFocus())
			{
				// A focused line edit is skipped so that a refresh does not overwrite text the
				// user is still typing.
				const QSignalBlocker blocker(row->text);
				row->text->setText(QString::fromStdString(*text));
			}
		}
	}
}

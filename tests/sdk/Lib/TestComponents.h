#pragma once

#include <velquari/Lib/DataComponent.h>

#include <string>
#include <utility>
#include <vector>

namespace Velquari::Testing
{
	/// A component with a heap-held value, so that shallow copies would show.
	class Note : public DataComponent<Note>
	{
	public:
		explicit Note(std::string text = {}) : text(std::move(text)) {}
		std::string id() const override { return "Note"; }
		bool operator==(const Note& o) const { return text == o.text; }

		std::string text;
	};

	/// A second component type, to mix ids in a list.
	class Samples : public DataComponent<Samples>
	{
	public:
		explicit Samples(std::vector<double> values = {}) : values(std::move(values)) {}
		std::string id() const override { return "Samples"; }
		bool operator==(const Samples& o) const { return values == o.values; }

		std::vector<double> values;
	};

	/// A type derived from a component type: `get<Note>` finds it, `getExact<Note>` does not.
	class SignedNote : public Note
	{
	public:
		SignedNote(std::string text, std::string author) : Note(std::move(text)), author(std::move(author)) {}

		std::string author;
	};

	/// A foreign component that reuses another type's id.
	class FakeNote : public DataComponent<FakeNote>
	{
	public:
		std::string id() const override { return "Note"; }
		bool operator==(const FakeNote&) const { return true; }
	};
}

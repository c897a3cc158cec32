#pragma once

#include <velquari/ImageMath/ExprInterface.h>
#include <velquari/ImageMath/ImgOps.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velquari
{
	class Mask;
	class SharedImage;
}

/// Bases of the node kinds: the tree side (queries and structure accessors) and the GLSL side, which
/// writes a node's GLSL from its children and functor, reached through the accessors.
namespace Velquari::ImageMath::internal
{
	/// Tree side of image leaves: no accessors.
	class ArrayBase : public ExprInterface
	{
	};

	/// Tree side of one-operand nodes, built with the node's result pixel type.
	class UnaryOpBase : public ExprInterface
	{
	public:
		explicit UnaryOpBase(int pixelType) : m_pixelType(pixelType) {}
		/// The operand's descriptor with the stored pixel type.
		ImageDescriptor imgDesc() const override;
		int resultPixelType() const { return m_pixelType; }

		virtual GlExprInterface* operand() = 0;
		virtual const GlExprInterface* operand() const = 0;
		virtual const ImgOps::UnaryImgOpGl* op() const = 0;

	private:
		int m_pixelType;
	};

	/// Tree side of two-operand nodes, built with the node's result pixel type.
	class BinaryOpBase : public ExprInterface
	{
	public:
		explicit BinaryOpBase(int pixelType) : m_pixelType(pixelType) {}
		/// The stored pixel type with the extents of the image operand (the lhs when both are images
		/// or neither is) and the larger channel count of the image operands.
		ImageDescriptor imgDesc() const override;
		int resultPixelType() const { return m_pixelType; }

		virtual const GlExprInterface* lhs() const = 0;
		virtual GlExprInterface* lhs() = 0;
		virtual const GlExprInterface* rhs() const = 0;
		virtual GlExprInterface* rhs() = 0;
		virtual const ImgOps::BinaryImgOpGl* op() const = 0;

	private:
		int m_pixelType;
	};

	/// Tree side of the channel sum.
	class ChannelReductionBase : public ExprInterface
	{
	public:
		virtual GlExprInterface* operand() = 0;
		virtual const GlExprInterface* operand() const = 0;
		virtual const ImgOps::add* op() const = 0;
		/// The number of channels summed.
		virtual int inputChannelCount() const = 0;
	};

	/// Tree side of a stash: an expression whose per-pixel channel values a variable reads.
	class StashBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface* expr() const = 0;
		virtual GlExprInterface* expr() = 0;
		virtual const GlExprInterface* cachedVariable() const = 0;
		virtual GlExprInterface* cachedVariable() = 0;
	};

	/// Tree side of a mask leaf.
	class MaskLeafBase : public ExprInterface
	{
	public:
		virtual const std::shared_ptr<Mask>& mask() const = 0;
		/// The image leaf whose pixels the mask sees.
		virtual const GlExprInterface* operand() const = 0;
		virtual GlExprInterface* operand() = 0;
	};

	/// Tree side of a selection: lhs (the value, where the condition holds), rhs (the fill), condition.
	class SelectBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface* lhs() const = 0;
		virtual GlExprInterface* lhs() = 0;
		virtual const GlExprInterface* rhs() const = 0;
		virtual GlExprInterface* rhs() = 0;
		virtual const GlExprInterface* condition() const = 0;
		virtual GlExprInterface* condition() = 0;
	};

	/// Tree side of a node that wraps one expression.
	class UnaryWrapperBase : public ExprInterface
	{
	public:
		virtual GlExprInterface* operand() = 0;
		virtual const GlExprInterface* operand() const = 0;
	};

	/// Tree side of a channel view: channel k of the result is channel `channelIndices[k]` of the operand.
	class ChannelSwizzleViewBase : public ExprInterface
	{
	public:
		explicit ChannelSwizzleViewBase(std::vector<std::size_t> channelIndices)
		    : m_channelIndices(std::move(channelIndices))
		{
		}
		/// The operand's descriptor with one channel per index.
		ImageDescriptor imgDesc() const override;
		const std::vector<std::size_t>& channelIndices() const { return m_channelIndices; }

		virtual const GlExprInterface* operand() const = 0;
		virtual GlExprInterface* operand() = 0;

	private:
		std::vector<std::size_t> m_channelIndices;
	};

	/// GLSL side of inner nodes: naming, declarations and bindings are those of the children.
	class NodeGl : public GlExprInterface
	{
	public:
		void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
		                              const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
		                               const std::string& prefix) const override;
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	};

	/// vec4(op(vec4(operand))).
	class UnaryOpGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// vec4(op(vec4(lhs), vec4(rhs))); a boolean vector result becomes 1.0 and 0.0.
	class BinaryOpGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// The value where the condition's first component is non-zero, else the fill.
	class SelectGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		/// Condition, value, fill.
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// The sum of the operand's first n components.
	class ChannelReductionGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// The operand's text unchanged.
	class DeviceStrategyWrapperGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// The operand's components picked by the channel indices (at most 4).
	class ChannelSwizzleViewGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;
	};

	/// Channel values of one pixel, cached by one thread. Aligned so that records of different threads
	/// never share a cache line.
	template <class T>
	struct alignas(128) StashEntry
	{
		/// Channels a record holds; masks see at most four values per pixel.
		static constexpr int capacity = 4;
		/// Linear pixel index of the cached values; -1: none.
		std::int64_t pixelIndex = -1;
		T values[capacity] = {};
	};

	/// GLSL side of a stash variable: the name of the vec4 variable that its stash defines.
	class VariableGl : public GlExprInterface
	{
	public:
		std::string evalString(bool retag) const override;
		void tagAndAssignNames(NameMap&, CounterMap&, const std::string&) const override {}
		void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		int setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return 0; }
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }

		void setName(const std::string& name) const { m_name = name; }
		/// The records of the stash that owns the variable; null until bound.
		const std::vector<StashEntry<double>>* stashEntries() const { return m_stashEntries; }
		void setStashEntries(const std::vector<StashEntry<double>>* entries) { m_stashEntries = entries; }

	private:
		mutable std::string m_name = "uninitialized";
		const std::vector<StashEntry<double>>* m_stashEntries = nullptr;
	};

	/// Makes the stash variable `variable` (a `VariableGl`) read `entries`.
	void substituteStashVariables(GlExprInterface* variable, std::vector<StashEntry<double>>& entries);

	/// GLSL side of a stash: defines "vec4 <name> = vec4(<expr>);" once and reads it through its variable.
	class StashGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
		                               const std::string& prefix) const override;
		/// The stashed expression.
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;

	private:
		mutable std::string m_variableName = "uninitialized";
	};

	/// GLSL side of a mask leaf: the mask's GLSL function applied to the pixel position and the stash's
	/// values. The kind supplies `children` (its stash).
	class MaskLeafGl : public NodeGl
	{
	public:
		std::string evalString(bool retag) const override;
		void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
		                              const std::string& prefix) const override;

	private:
		mutable std::string m_functionName = "uninitialized";
		mutable bool m_definesFunction = false;
	};

	/// GLSL side of image leaves: an image uniform read with imageLoad at the pixel position, mapped to
	/// original intensities unless the leaf reads raw values. Leaves on one image share the uniform.
	class ArrayGlBase : public GlExprInterface
	{
	public:
		std::string evalString(bool retag) const override;
		void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
		                              const std::string& prefix) const override;
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		/// Uploads the image to a texture when it has none and binds it (for the leaf that declares it).
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;

		/// The GLSL name; "uninitialized" until a naming pass.
		const std::string& name() const { return m_name; }
		/// Whether this leaf declares and binds the image uniform (the first leaf on its image).
		bool namingFlag() const { return m_namingFlag; }
		/// Why the GL evaluator cannot read this leaf (empty when it can).
		std::string glUnreadableReason() const;
		/// The image the leaf reads on the GPU; null for leaves over typed host images.
		const SharedImage* leafImage() const { return glImage(); }

	protected:
		ArrayGlBase() = default;
		ArrayGlBase(const ArrayGlBase&) : GlExprInterface() {}
		ArrayGlBase& operator=(const ArrayGlBase&) { return *this; }

		/// The image read on the GPU; null for leaves that exist only for the CPU.
		virtual const SharedImage* glImage() const = 0;
		virtual bool glRawValues() const = 0;
		/// The GLSL text of the sample at integer position `position` (an ivec3 text).
		std::string loadText(const std::string& position) const;

	private:
		mutable std::string m_name = "uninitialized";
		mutable bool m_namingFlag = false;
	};
}

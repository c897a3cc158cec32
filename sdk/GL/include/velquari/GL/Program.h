#pragma once

#include <velquari/GL/ShaderSource.h>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velquari::GL
{
	class Image;
	class ShaderStorageBuffer;

	/// A GLSL program: a compute program, or the fragment stage of an `ImageProgram`. Its source,
	/// defines, the definitions of its `#include` lines and the linked program object, which is
	/// shared by every context of the share group. `workGroupSize` and `dispatchCompute` are for
	/// compute programs only.
	///
	/// Compilation happens in `createCompute`, `addAbstractIncludeDefinition` and `setDefines`, or, with
	/// `DeferCompilation`, on the first operation that needs the program object (`setArgument`,
	/// `bindImage`, `dispatchCompute`, `compile`, `id`, `workGroupSize`). A recompilation makes a
	/// new program object: arguments and image units set before it are lost, so set them after the
	/// last include definition.
	///
	/// One thread at a time uses a program, with a current context (std::logic_error otherwise).
	class Program
	{
	public:
		/// Compilation flags of `createCompute` and `addAbstractIncludeDefinition`.
		enum CompilationFlags : int
		{
			CompileNow = 0,
			/// Compile on first use, e.g. after the includes have been defined.
			DeferCompilation = 1
		};

		/// A compute program from GLSL `source`, with `defines` placed after its `#version` line
		/// (see `composeShaderSource`). Compile and link failures throw std::runtime_error whose
		/// message holds the compiler's info log.
		static std::unique_ptr<Program> createCompute(const std::string& source, const std::string& defines = {},
		                                              int flags = CompileNow);

		~Program();
		Program(const Program&) = delete;
		Program& operator=(const Program&) = delete;

		/// Defines the text that replaces `#include "name"` lines (replacing an earlier
		/// definition) and recompiles as `flags` says. Returns whether the source includes `name`,
		/// directly or through another definition; the definition is kept either way. Throws
		/// std::invalid_argument for a name that is empty or holds quotes or line breaks, and
		/// std::runtime_error (with the info log) when an immediate compilation fails.
		bool addAbstractIncludeDefinition(const std::string& name, const std::string& text, int flags = CompileNow);

		/// Replaces the defines that follow the `#version` line (e.g. "#define N 4") and recompiles
		/// as `flags` says; unchanged defines keep the program object and its arguments.
		void setDefines(const std::string& defines, int flags = CompileNow);
		const std::string& defines() const { return m_defines; }

		/// Compiles and links when the source or an include changed since the last compilation.
		void compile();
		/// The program object (compiling first when needed).
		unsigned int id();
		/// local_size_x, _y, _z of the compute shader.
		Eigen::Vector3i workGroupSize();

		/// Makes the program the current context's program (once compiled, for a deferred one).
		void enable();
		/// Leaves the current context without program when this one is in use.
		void disable();

		/// Sets the uniform `name` (any name glGetUniformLocation resolves: "u_x", "s.field",
		/// "a[2]"). Returns false when the program has no active uniform of that name (the
		/// compiler removes unused ones); throws std::invalid_argument when the uniform's GLSL
		/// type differs from the argument's: int for int, bool, sampler and image uniforms, uint
		/// for uint and bool; doubles (and Eigen double vectors and matrices) set float uniforms,
		/// rounded, or double ones exactly. Arguments are set on the program object, whether or
		/// not it is in use.
		bool setArgument(const std::string& name, int value);
		bool setArgument(const std::string& name, unsigned int value);
		bool setArgument(const std::string& name, float value);
		bool setArgument(const std::string& name, double value);
		bool setArgument(const std::string& name, const Eigen::Vector2f& value);
		bool setArgument(const std::string& name, const Eigen::Vector3f& value);
		bool setArgument(const std::string& name, const Eigen::Vector4f& value);
		bool setArgument(const std::string& name, const Eigen::Vector2d& value);
		bool setArgument(const std::string& name, const Eigen::Vector3d& value);
		bool setArgument(const std::string& name, const Eigen::Vector4d& value);
		bool setArgument(const std::string& name, const Eigen::Vector2i& value);
		bool setArgument(const std::string& name, const Eigen::Vector3i& value);
		bool setArgument(const std::string& name, const Eigen::Vector4i& value);
		bool setArgument(const std::string& name, const Eigen::Matrix4f& value);
		bool setArgument(const std::string& name, const Eigen::Matrix4d& value);

		/// Whether the program has an active uniform `name` (the compiler removes unused ones).
		bool isUniformActive(const std::string& name);

		/// Binds level `level` of `image` (all slices of a 3-D image) to the image uniform `name`
		/// with access `GL::Access::...`, on an image unit of its own (the uniform is set to it),
		/// and returns the unit. Binding the same name again reuses its unit. Throws
		/// std::invalid_argument when the program has no active image uniform `name`, for an
		/// unknown access or a format that image units refuse.
		int bindImage(const std::string& name, const Image& image, unsigned int access, int level = 0);
		/// Binds `image` to image unit `unit`, whose uniform the shader fixes (layout binding).
		void bindImage(int unit, const Image& image, unsigned int access, int level = 0);
		/// Binds a texture of another owner: `format` its internal format, `layered` for 3-D
		/// and array textures.
		void bindImage(int unit, unsigned int texture, unsigned int access, unsigned int format, bool layered = false,
		               int level = 0);
		/// Unbinds every image unit bound through this program.
		void unbindImages();

		/// Binds `buffer` to the shader storage block `blockName` on a binding point of its own
		/// (binding the same name again reuses it) and returns the binding point. Throws
		/// std::invalid_argument when the program has no active block of that name, when all
		/// binding points are in use, or when the buffer exceeds the largest block the context allows.
		int bindStorageBlock(const std::string& blockName, const ShaderStorageBuffer& buffer);
		/// Unbinds every buffer bound through `bindStorageBlock`.
		void unbindStorageBlocks();

		/// Runs x * y * z work groups (glDispatchCompute) with this program; the program that was
		/// in use before is in use again afterwards. Writes to images and buffers become visible
		/// to later commands only after `GL::memoryBarrier`. Throws std::invalid_argument for
		/// negative counts or counts beyond the context's limits.
		void dispatchCompute(int x, int y = 1, int z = 1);

		const std::string& source() const { return m_source; }
		const IncludeDefinitions& includes() const { return m_includes; }

	protected:
		/// A program whose `source` is a fragment stage, linked with `vertexSource` as its vertex
		/// stage (which takes neither defines nor includes).
		Program(std::string source, std::string defines, std::string vertexSource);
		/// The location and GLSL type of an active uniform; -1 when it is not active.
		int activeLocation(const std::string& name, unsigned int* type);

	private:
		Program(std::string source, std::string defines);
		/// The uniform's location when it is active and `accepts` its type; -1 when it is not active.
		int checkedLocation(const std::string& name, bool (*accepts)(unsigned int type), const char* argumentType);
		template <class Value>
		bool setVector(const std::string& name, const Value& value);
		template <class Matrix>
		bool setMatrix(const std::string& name, const Matrix& value);
		int freeImageUnit() const;
		void release() noexcept;

		std::string m_source;
		std::string m_defines;
		/// Empty for a compute program.
		std::string m_vertexSource;
		IncludeDefinitions m_includes;
		unsigned int m_program = 0;
		bool m_dirty = true;
		bool m_enabled = false;
		/// GLSL types of the active uniforms by location (array elements each at their own location).
		std::map<int, unsigned int> m_uniformTypes;
		/// Image units bound through `bindImage`, and the unit of each named image uniform.
		std::vector<int> m_boundUnits;
		std::map<std::string, int> m_namedUnits;
		/// Binding points of the storage blocks bound through `bindStorageBlock`, by block name.
		std::map<std::string, int> m_storageBindings;
	};
}

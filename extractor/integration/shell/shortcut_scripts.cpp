// The PowerShell scripts for shortcut files. Their texts are an external interface (a real
// Windows PowerShell runs them), so they are written out here line by line and never
// assembled from pieces elsewhere.
#include <string>
#include <string_view>

#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/shell/tool_runner.h"

namespace hm {

std::string specialFolderScript(std::string_view specialFolderName) {
  std::string script =
      "[Console]::OutputEncoding = [Text.UTF8Encoding]::new(); "
      "[Environment]::GetFolderPath([Environment+SpecialFolder]::";
  script += specialFolderName;
  script += ")";
  return script;
}

std::string createShortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                                 std::string_view workingDirectory, std::string_view iconPath) {
  std::string shortcut = quotePowerShellLiteral(shortcutPath);
  std::string script = "$WshShell = New-Object -ComObject WScript.Shell\n";
  script += "$Shortcut = $WshShell.CreateShortcut('" + shortcut + "')\n";
  script += "$Shortcut.TargetPath = '" + quotePowerShellLiteral(targetPath) + "'\n";
  script += "$Shortcut.WorkingDirectory = '" + quotePowerShellLiteral(workingDirectory) + "'\n";
  script += "$Shortcut.IconLocation = '" + quotePowerShellLiteral(iconPath) + "'\n";
  script += "$Shortcut.WindowStyle = 1\n";
  script += "$Shortcut.Save()\n";
  return script;
}

std::string removeShortcutIfOwnedScript(std::string_view shortcutPath,
                                        std::string_view expectedTargetPath) {
  std::string shortcut = quotePowerShellLiteral(shortcutPath);
  std::string target = quotePowerShellLiteral(expectedTargetPath);
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  script += "if (-not (Test-Path -LiteralPath '" + shortcut + "' -PathType Leaf)) { exit 0 }\n";
  script += "$WshShell = New-Object -ComObject WScript.Shell\n";
  script += "$Target = $WshShell.CreateShortcut('" + shortcut + "').TargetPath\n";
  script += "if ([String]::IsNullOrWhiteSpace($Target)) { exit 0 }\n";
  script += "$Target = [Environment]::ExpandEnvironmentVariables($Target)\n";
  script += "$Actual = [IO.Path]::GetFullPath($Target)\n";
  script += "$Expected = [IO.Path]::GetFullPath('" + target + "')\n";
  script += "if ([String]::Equals($Actual, $Expected, [StringComparison]::OrdinalIgnoreCase)) {\n";
  script += "    Remove-Item -LiteralPath '" + shortcut + "' -Force\n";
  script += "}\n";
  return script;
}

std::string preflightShortcutScript(std::string_view shortcutPath) {
  std::string shortcut = quotePowerShellLiteral(shortcutPath);
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  script += "if (-not (Test-Path -LiteralPath '" + shortcut + "')) { exit 0 }\n";
  script += "$Item = Get-Item -LiteralPath '" + shortcut + "' -Force\n";
  script +=
      "if ($Item.PSIsContainer -or (($Item.Attributes -band [IO.FileAttributes]::ReparsePoint) "
      "-ne 0)) { exit 2 }\n";
  script += "try {\n";
  script += "    $WshShell = New-Object -ComObject WScript.Shell\n";
  script += "    [void]$WshShell.CreateShortcut('" + shortcut + "').TargetPath\n";
  script += "} catch {\n";
  script += "    # An edited/non-shortcut file is not Hollowmere-owned. Preserve it.\n";
  script += "}\n";
  return script;
}

}  // namespace hm

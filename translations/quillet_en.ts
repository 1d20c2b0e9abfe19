<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Refusal</name>
    <message>
        <source>请不要重复发表微博！</source>
        <translation>Please do not post the same status again!</translation>
    </message>
    <message>
        <source>找不到这个用户。</source>
        <translation>This user cannot be found.</translation>
    </message>
    <message>
        <source>找不到这条微博，它可能已被删除。</source>
        <translation>This status cannot be found; it may have been deleted.</translation>
    </message>
    <message>
        <source>微博内容超过了字数限制。</source>
        <translation>The status is longer than the network allows.</translation>
    </message>
    <message>
        <source>微博内容不能为空。</source>
        <translation>The status cannot be empty.</translation>
    </message>
    <message>
        <source>微博内容含有无法识别的字符。</source>
        <translation>The status contains characters that cannot be recognised.</translation>
    </message>
    <message>
        <source>啊哦，您的访问次数过于频繁，请稍后再操作！</source>
        <translation>Oops, too many requests. Please try again later!</translation>
    </message>
    <message>
        <source>服务器不支持这个操作。</source>
        <translation>The server does not support this operation.</translation>
    </message>
    <message>
        <source>服务器拒绝了这个请求。</source>
        <translation>The server refused this request.</translation>
    </message>
    <message>
        <source>%1<byte value="xd"/>
（服务器的说明：%2）</source>
        <translation>%1<byte value="xd"/>
(The server said: %2)</translation>
    </message>
    <message>
        <source>找不到要回复的评论，它可能已被删除。</source>
        <translation>The comment you are replying to cannot be found; it may have been deleted.</translation>
    </message>
    <message>
        <source>评论内容超过了字数限制。</source>
        <translation>The comment is longer than the limit.</translation>
    </message>
    <message>
        <source>评论内容不能为空。</source>
        <translation>The comment must not be empty.</translation>
    </message>
</context>
<context>
    <name>TAccountTrouble</name>
    <message>
        <source>授权已过期</source>
        <translation>Authorization expired</translation>
    </message>
    <message>
        <source>访问过于频繁</source>
        <translation>Rate-limited</translation>
    </message>
    <message>
        <source>访问过于频繁，%1 恢复</source>
        <translation>Rate-limited until %1</translation>
    </message>
    <message>
        <source>重新授权未完成。</source>
        <translation>Signing in again did not finish.</translation>
    </message>
    <message>
        <source>重新授权中……</source>
        <translation>Signing in again…</translation>
    </message>
    <message>
        <source>重新授权成功！</source>
        <translation>Signed in again!</translation>
    </message>
    <message>
        <source>登录的不是这个账号，请用它登录：%1</source>
        <translation>That was another account; please sign in as %1</translation>
    </message>
</context>
<context>
    <name>TRichView</name>
    <message>
        <source>图片：%1</source>
        <translation>Picture: %1</translation>
    </message>
</context>
<context>
    <name>TSNSViewer</name>
    <message>
        <source>已赞</source>
        <translation>Liked</translation>
    </message>
    <message>
        <source>已收藏</source>
        <translation>Favourited</translation>
    </message>
</context>
<context>
    <name>quillet</name>
    <message>
        <source>%1月%2日 %3 %4</source>
        <translation>%1/%2 %3 %4</translation>
    </message>
    <message>
        <source>%1月%2日 %3</source>
        <translation>%1/%2 %3 Beijing time</translation>
    </message>
    <message>
        <source>新浪微博</source>
        <translation>Sina Weibo</translation>
    </message>
    <message>
        <source>网络连接失败，无法连接到网址：<byte value="xd"/>
%s<byte value="xd"/>
请检查网络连接！</source>
        <translation>The network connection failed; could not connect to:<byte value="xd"/>
%s<byte value="xd"/>
Please check your network connection!</translation>
    </message>
    <message>
        <source>当前账户的授权已过期！请切换用户或者重新登录！</source>
        <translation>The current account&apos;s authorization has expired! Please switch users or sign in again!</translation>
    </message>
    <message>
        <source>啊哦，您的访问次数过于频繁，请稍后再操作！</source>
        <translation>Oops, too many requests. Please try again later!</translation>
    </message>
    <message>
        <source>Quillet集成系统</source>
        <translation>Quillet</translation>
    </message>
    <message>
        <source>登录成功！</source>
        <translation>Signed in!</translation>
    </message>
    <message>
        <source>账户添加成功！</source>
        <translation>Account added!</translation>
    </message>
    <message>
        <source>此账号已被其他用户关联，请 切换用户 或者 重新登录账号！</source>
        <translation>This account is linked to another user. Please switch users or sign in to the account again!</translation>
    </message>
    <message>
        <source>无法加载登录浏览器：%1<byte value="xd"/>
%2</source>
        <translation>Cannot load the sign-in browser: %1<byte value="xd"/>
%2</translation>
    </message>
    <message>
        <source>只能打开网页链接（http 或 https），这个链接不会打开：
</source>
        <translation>Only web links (http or https) can be opened; this link will not be opened:
</translation>
    </message>
    <message>
        <source>链接的实际地址与显示的不同：
%1

要打开这个地址吗？</source>
        <translation>The link&apos;s real address differs from the one shown:
%1

Open this address?</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>图片</source>
        <translation>Picture</translation>
    </message>
    <message>
        <source> 来自 </source>
        <translation> via </translation>
    </message>
    <message>
        <source>回复</source>
        <translation>Reply</translation>
    </message>
    <message>
        <source>评论</source>
        <translation>Comment</translation>
    </message>
    <message>
        <source>转发</source>
        <translation>Repost</translation>
    </message>
    <message>
        <source>赞</source>
        <translation>Like</translation>
    </message>
    <message>
        <source>收藏</source>
        <translation>Favorite</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>女</source>
        <translation>Female</translation>
    </message>
    <message>
        <source>男</source>
        <translation>Male</translation>
    </message>
    <message>
        <source>性别不详</source>
        <translation>Gender not given</translation>
    </message>
    <message>
        <source>账号已不在</source>
        <translation>The account is no longer linked</translation>
    </message>
</context>
<context>
    <name>quillet::TAccountChooser</name>
    <message>
        <source>发表到：</source>
        <translation>Post to:</translation>
    </message>
    <message>
        <source>发表到%1</source>
        <translation>Post to %1</translation>
    </message>
</context>
<context>
    <name>quillet::TAccountsPage</name>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>记住登录状态</source>
        <translation>Remember sign-in</translation>
    </message>
    <message>
        <source>设置为当前账号</source>
        <translation>Make current account</translation>
    </message>
    <message>
        <source>删除账号</source>
        <translation>Delete account</translation>
    </message>
    <message>
        <source>添加账号</source>
        <translation>Add account</translation>
    </message>
    <message>
        <source>请先选中一个账号！</source>
        <translation>Please select an account first!</translation>
    </message>
    <message>
        <source>确定要删除账户：</source>
        <translation>Delete the account </translation>
    </message>
    <message>
        <source>？</source>
        <translation>?</translation>
    </message>
    <message>
        <source>删除成功！</source>
        <translation>Deleted!</translation>
    </message>
    <message>
        <source>重新授权</source>
        <translation>Sign in again</translation>
    </message>
</context>
<context>
    <name>quillet::TComposerPictures</name>
    <message>
        <source>添加图片</source>
        <translation>Add picture</translation>
    </message>
    <message>
        <source>图片</source>
        <translation>Pictures</translation>
    </message>
    <message>
        <source>附加 JPEG、PNG 或 GIF 图片，最多4张，每张不超过5 MB</source>
        <translation>Attach JPEG, PNG or GIF pictures: up to 4, each at most 5 MB</translation>
    </message>
    <message>
        <source>最多只能附加4张图片。</source>
        <translation>At most 4 pictures can be attached.</translation>
    </message>
    <message>
        <source>图片“%1”大于5 MB，不能附加。</source>
        <translation>The picture &quot;%1&quot; is larger than 5 MB and cannot be attached.</translation>
    </message>
    <message>
        <source>无法读取图片“%1”。</source>
        <translation>The picture &quot;%1&quot; cannot be read.</translation>
    </message>
    <message>
        <source>剪贴板上的图片无法读取。</source>
        <translation>The picture on the clipboard cannot be read.</translation>
    </message>
    <message>
        <source>粘贴的图片</source>
        <translation>Pasted picture</translation>
    </message>
    <message>
        <source>“%1”不是 JPEG、PNG 或 GIF 图片。</source>
        <translation>&quot;%1&quot; is not a JPEG, PNG or GIF picture.</translation>
    </message>
    <message>
        <source>图片“%1”的像素超过4000万，不能附加。</source>
        <translation>The picture &quot;%1&quot; has more than 40 million pixels and cannot be attached.</translation>
    </message>
    <message>
        <source>移除</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>图片描述（可选）</source>
        <translation>Picture description (optional)</translation>
    </message>
    <message>
        <source>图片 %1：%2</source>
        <translation>Picture %1: %2</translation>
    </message>
    <message>
        <source>移除图片 %1</source>
        <translation>Remove picture %1</translation>
    </message>
    <message>
        <source>图片 %1 的描述</source>
        <translation>Description of picture %1</translation>
    </message>
</context>
<context>
    <name>quillet::TConversation</name>
    <message>
        <source>回复已发送。</source>
        <translation>Reply sent.</translation>
    </message>
    <message>
        <source>提交赞……</source>
        <translation>Sending like…</translation>
    </message>
    <message>
        <source>提交收藏……</source>
        <translation>Sending favourite…</translation>
    </message>
</context>
<context>
    <name>quillet::TDesktopNotifier</name>
    <message>
        <source>查看消息</source>
        <translation>Show notifications</translation>
    </message>
</context>
<context>
    <name>quillet::TDesktopPresence</name>
    <message>
        <source>显示窗口</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>查看消息</source>
        <translation>Show notifications</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>：%1 条未读消息</source>
        <translation>: %1 unread notifications</translation>
    </message>
    <message>
        <source>%1 条新消息</source>
        <translation>%1 new notifications</translation>
    </message>
</context>
<context>
    <name>quillet::TExtraTabs</name>
    <message>
        <source>Ctrl+W 关闭当前标签</source>
        <translation>Ctrl+W closes the current tab</translation>
    </message>
    <message>
        <source>（Ctrl+W 关闭）</source>
        <translation> (Ctrl+W to close)</translation>
    </message>
    <message>
        <source>的微博</source>
        <translation>&apos;s statuses</translation>
    </message>
    <message>
        <source>打开这条微博的账号已经不在了。</source>
        <translation>The account this status was opened through is no longer here.</translation>
    </message>
</context>
<context>
    <name>quillet::TFrameInput</name>
    <message>
        <source>微博内容</source>
        <translation>Status text</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>发表</source>
        <translation>Post</translation>
    </message>
    <message>
        <source>发表（Ctrl+Enter）</source>
        <translation>Post (Ctrl+Enter)</translation>
    </message>
    <message>
        <source>取消（Esc）</source>
        <translation>Cancel (Esc)</translation>
    </message>
    <message>
        <source>字数超出限制！</source>
        <translation>The text is too long!</translation>
    </message>
    <message>
        <source>输入内容不能为空！</source>
        <translation>The text cannot be empty!</translation>
    </message>
    <message>
        <source>%1最多%2字。</source>
        <translation>%1 takes at most %2 characters.</translation>
    </message>
    <message>
        <source>以%1为准</source>
        <translation>Limit of %1</translation>
    </message>
    <message>
        <source>字数限制以%1为准</source>
        <translation>The character limit is set by %1</translation>
    </message>
</context>
<context>
    <name>quillet::TLanguageChoice</name>
    <message>
        <source>界面语言(&amp;L)：</source>
        <translation>&amp;Language:</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <source>英文</source>
        <translation>English</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>Follow the system</translation>
    </message>
    <message>
        <source>界面语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>（下次启动时生效）</source>
        <translation>(from the next start)</translation>
    </message>
</context>
<context>
    <name>quillet::TLargeImageForm</name>
    <message>
        <source>查看大图</source>
        <translation>Picture</translation>
    </message>
</context>
<context>
    <name>quillet::TLoginForm</name>
    <message>
        <source>糟糕！服务器连接不上…请您重新登录吧！</source>
        <translation>Oops! The server cannot be reached… please sign in again!</translation>
    </message>
    <message>
        <source>页面上的PIN码：</source>
        <translation>PIN shown on the page:</translation>
    </message>
    <message>
        <source>PIN码</source>
        <translation>PIN</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>提交PIN码</source>
        <translation>Submit PIN</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>登录页面</source>
        <translation>Sign-in page</translation>
    </message>
    <message>
        <source>请输入页面上显示的7位数字PIN码。</source>
        <translation>Please enter the 7-digit PIN shown on the page.</translation>
    </message>
</context>
<context>
    <name>quillet::TMainForm</name>
    <message>
        <source>Quillet集成系统 Alpha 1.0</source>
        <translation>Quillet Alpha 1.0</translation>
    </message>
    <message>
        <source>您还未登录</source>
        <translation>You are not signed in</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>主页</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>管理</source>
        <translation>Accounts</translation>
    </message>
    <message>
        <source>扩展</source>
        <translation>Extra</translation>
    </message>
    <message>
        <source>应用管理</source>
        <translation>Plug-ins</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Notifications</translation>
    </message>
    <message>
        <source>个人信息</source>
        <translation>My info</translation>
    </message>
    <message>
        <source>忙</source>
        <translation>Busy</translation>
    </message>
    <message>
        <source>账户</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>个人中心</source>
        <translation>My centre</translation>
    </message>
    <message>
        <source>扩展应用</source>
        <translation>Extensions</translation>
    </message>
    <message>
        <source>新浪微博</source>
        <translation>Sina Weibo</translation>
    </message>
    <message>
        <source>登录未完成，没有添加账号。</source>
        <translation>Sign-in did not finish; no account was added.</translation>
    </message>
    <message>
        <source>提交数据中……</source>
        <translation>Sending…</translation>
    </message>
    <message>
        <source>欢迎你</source>
        <translation>Welcome</translation>
    </message>
    <message>
        <source>退出登录</source>
        <translation>Sign out</translation>
    </message>
    <message>
        <source>更新账户列表……</source>
        <translation>Updating the account list…</translation>
    </message>
    <message>
        <source>更新成功！</source>
        <translation>Updated!</translation>
    </message>
    <message>
        <source>确定要退出登录吗？</source>
        <translation>Sign out now?</translation>
    </message>
    <message>
        <source>无法连接服务器，也没有保存的账号：请稍后再登录。</source>
        <translation>Cannot reach the server, and no accounts are saved: please sign in later.</translation>
    </message>
    <message>
        <source>连接服务器……</source>
        <translation>Connecting to the server...</translation>
    </message>
    <message>
        <source>离线：连不上服务器，显示的是保存的时间线；点“刷新”再连接。</source>
        <translation>Offline: the server cannot be reached; the saved timelines are shown. Click &quot;Refresh&quot; to connect again.</translation>
    </message>
    <message>
        <source>离线：连不上服务器，这要等连上服务器才能做。</source>
        <translation>Offline: the server cannot be reached; this needs the server.</translation>
    </message>
</context>
<context>
    <name>quillet::TMergedPage</name>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>更新全部时间线……</source>
        <translation>Updating all timelines…</translation>
    </message>
    <message>
        <source>更新成功！</source>
        <translation>Updated!</translation>
    </message>
    <message>
        <source>更新完成，有的账号没有读到。</source>
        <translation>Updated; some accounts could not be read.</translation>
    </message>
    <message>
        <source>网络连接失败</source>
        <translation>Cannot reach the network</translation>
    </message>
    <message>
        <source>重新授权</source>
        <translation>Sign in again</translation>
    </message>
    <message>
        <source>读取保存的时间线……</source>
        <translation>Reading the saved timelines...</translation>
    </message>
    <message>
        <source>没有保存的时间线</source>
        <translation>no saved timeline</translation>
    </message>
</context>
<context>
    <name>quillet::TMultiPost</name>
    <message>
        <source>发表中……</source>
        <translation>Posting…</translation>
    </message>
    <message>
        <source>已发表</source>
        <translation>Posted</translation>
    </message>
    <message>
        <source>重复：%1</source>
        <translation>Repeated: %1</translation>
    </message>
    <message>
        <source>被拒绝：%1</source>
        <translation>Refused: %1</translation>
    </message>
    <message>
        <source>失败：%1</source>
        <translation>Failed: %1</translation>
    </message>
    <message>
        <source>各账号的发表结果</source>
        <translation>Result for each account</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>重试失败的账号</source>
        <translation>Retry the accounts that failed</translation>
    </message>
    <message>
        <source>正在发表到%1个账号……</source>
        <translation>Posting to %1 accounts…</translation>
    </message>
    <message>
        <source>账号已不在</source>
        <translation>The account is no longer linked</translation>
    </message>
    <message>
        <source>发表完成：%1/%2个账号已有这条微博。</source>
        <translation>Done: %1 of %2 accounts have the post.</translation>
    </message>
    <message>
        <source>无法连接，已放入发件箱</source>
        <translation>Could not connect; kept in the outbox</translation>
    </message>
    <message>
        <source>%1个账号的已放入发件箱。</source>
        <translation>%1 account(s) kept it in the outbox.</translation>
    </message>
</context>
<context>
    <name>quillet::TMyInfoPage</name>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>个人信息</source>
        <translation>My info</translation>
    </message>
</context>
<context>
    <name>quillet::TNotifyPage</name>
    <message>
        <source>暂时没有新消息。新的评论和提到你的微博会出现在这里。</source>
        <translation>No new notifications yet. New comments and statuses that mention you will appear here.</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Notifications</translation>
    </message>
    <message>
        <source>无法连接服务器</source>
        <translation>Cannot reach the server</translation>
    </message>
    <message>
        <source>访问过于频繁</source>
        <translation>Too many requests</translation>
    </message>
    <message>
        <source>消息(</source>
        <translation>Notifications(</translation>
    </message>
    <message>
        <source>，暂时收不到消息；%1秒后自动重试。</source>
        <translation>; notifications are paused, retrying in %1 s.</translation>
    </message>
    <message>
        <source>消息(!)</source>
        <translation>Notifications(!)</translation>
    </message>
    <message>
        <source>已重新连接到服务器。</source>
        <translation>Reconnected to the server.</translation>
    </message>
    <message>
        <source>的微博</source>
        <translation>&apos;s statuses</translation>
    </message>
</context>
<context>
    <name>quillet::TOfflineMark</name>
    <message>
        <source>M月d日 HH:mm</source>
        <translation>MMM d HH:mm</translation>
    </message>
    <message>
        <source>%1 获取</source>
        <translation>fetched %1</translation>
    </message>
    <message>
        <source>没有保存的时间线</source>
        <translation>no saved timeline</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
    <message>
        <source>离线</source>
        <translation>Offline</translation>
    </message>
</context>
<context>
    <name>quillet::TOfflineMode</name>
    <message>
        <source>已重新连接到服务器。</source>
        <translation>Connected to the server again.</translation>
    </message>
</context>
<context>
    <name>quillet::TOutboxList</name>
    <message>
        <source>发件箱</source>
        <translation>Outbox</translation>
    </message>
    <message>
        <source>发件箱（恢复连接后自动发送）：</source>
        <translation>Outbox (sent by itself once the server answers again):</translation>
    </message>
    <message>
        <source>发件箱中有%1条微博无法读取，已保留原文件：%2</source>
        <translation>%1 post(s) in the outbox could not be read; the file as it was is kept at: %2</translation>
    </message>
    <message>
        <source>（无法另存）</source>
        <translation>(it could not be copied)</translation>
    </message>
    <message>
        <source>发件箱：已发表%1条微博。</source>
        <translation>Outbox: %1 post(s) published.</translation>
    </message>
    <message>
        <source>编辑发件箱中的微博</source>
        <translation>Edit the post in the outbox</translation>
    </message>
    <message>
        <source>内容：</source>
        <translation>Text:</translation>
    </message>
    <message>
        <source>发送中……</source>
        <translation>Sending…</translation>
    </message>
    <message>
        <source>等待发送</source>
        <translation>Waiting to be sent</translation>
    </message>
    <message>
        <source>被拒绝：%1</source>
        <translation>Refused: %1</translation>
    </message>
    <message>
        <source>%1：%2（%3）</source>
        <translation>%1: %2 (%3)</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>编辑发件箱中的微博：%1</source>
        <translation>Edit the post in the outbox: %1</translation>
    </message>
    <message>
        <source>取消发送</source>
        <translation>Cancel sending</translation>
    </message>
    <message>
        <source>取消发送：%1</source>
        <translation>Cancel sending: %1</translation>
    </message>
</context>
<context>
    <name>quillet::TPluginPage</name>
    <message>
        <source>打开插件</source>
        <translation>Open plug-in</translation>
    </message>
    <message>
        <source>插件文件|*.bpl|所有文件|*.*</source>
        <translation>Plug-in files|*.bpl|All files|*.*</translation>
    </message>
    <message>
        <source>请先选中一个应用！</source>
        <translation>Please select a plug-in first!</translation>
    </message>
    <message>
        <source>确定要卸载此应用吗？</source>
        <translation>Uninstall this plug-in?</translation>
    </message>
    <message>
        <source>是否删除应用源文件？</source>
        <translation>Delete the plug-in&apos;s file too?</translation>
    </message>
    <message>
        <source>安装应用</source>
        <translation>Install plug-in</translation>
    </message>
    <message>
        <source>卸载应用</source>
        <translation>Uninstall plug-in</translation>
    </message>
    <message>
        <source>应用管理</source>
        <translation>Plug-ins</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>作者</source>
        <translation>Author</translation>
    </message>
    <message>
        <source>描述</source>
        <translation>Description</translation>
    </message>
</context>
<context>
    <name>quillet::TReadingPosition</name>
    <message>
        <source>新微博</source>
        <translation>New posts</translation>
    </message>
    <message>
        <source>%1 条新微博</source>
        <translation>%1 new posts</translation>
    </message>
</context>
<context>
    <name>quillet::TReplyForm</name>
    <message>
        <source>评论</source>
        <translation>Comment</translation>
    </message>
    <message>
        <source>回复评论</source>
        <translation>Reply to comment</translation>
    </message>
    <message>
        <source>回复 @%1：</source>
        <translation>Reply to @%1:</translation>
    </message>
    <message>
        <source>回复的内容</source>
        <translation>What the reply answers</translation>
    </message>
    <message>
        <source>回复内容</source>
        <translation>Reply text</translation>
    </message>
    <message>
        <source>回复</source>
        <translation>Reply</translation>
    </message>
    <message>
        <source>发送回复</source>
        <translation>Send reply</translation>
    </message>
    <message>
        <source>账号已切换，回复没有发送。</source>
        <translation>The account was switched; the reply was not sent.</translation>
    </message>
</context>
<context>
    <name>quillet::TRetweetForm</name>
    <message>
        <source>网络</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>网络(&amp;N)：</source>
        <translation>&amp;Network:</translation>
    </message>
    <message>
        <source>账号(&amp;A)：</source>
        <translation>&amp;Account:</translation>
    </message>
    <message>
        <source>请选择一个账号！</source>
        <translation>Please choose an account!</translation>
    </message>
    <message>
        <source>发表成功！</source>
        <translation>Posted!</translation>
    </message>
</context>
<context>
    <name>quillet::TScheduleDialog</name>
    <message>
        <source>定时发表</source>
        <translation>Schedule</translation>
    </message>
    <message>
        <source>定时微博内容</source>
        <translation>Text of the scheduled post</translation>
    </message>
    <message>
        <source>发表时间（北京时间）：</source>
        <translation>Time to post (Beijing time):</translation>
    </message>
    <message>
        <source>发表时间</source>
        <translation>Time to post</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>微博内容不能为空！</source>
        <translation>The post must not be empty!</translation>
    </message>
    <message>
        <source>发表时间至少要在一分钟之后。</source>
        <translation>The time must be at least one minute ahead.</translation>
    </message>
</context>
<context>
    <name>quillet::TScheduleList</name>
    <message>
        <source>定时微博</source>
        <translation>Scheduled posts</translation>
    </message>
    <message>
        <source>定时微博：</source>
        <translation>Scheduled posts:</translation>
    </message>
    <message>
        <source>读取定时微博……</source>
        <translation>Reading the scheduled posts…</translation>
    </message>
    <message>
        <source>读取定时微博失败：</source>
        <translation>Could not read the scheduled posts:</translation>
    </message>
    <message>
        <source>（等待：%1）</source>
        <translation>(waiting: %1)</translation>
    </message>
    <message>
        <source>（发送失败：%1）</source>
        <translation>(not sent: %1)</translation>
    </message>
    <message>
        <source>（发送中）</source>
        <translation>(sending)</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>编辑定时微博：%1</source>
        <translation>Edit scheduled post: %1</translation>
    </message>
    <message>
        <source>取消定时</source>
        <translation>Unschedule</translation>
    </message>
    <message>
        <source>取消定时微博：%1</source>
        <translation>Cancel scheduled post: %1</translation>
    </message>
    <message>
        <source>修改定时微博……</source>
        <translation>Changing the scheduled post…</translation>
    </message>
    <message>
        <source>取消定时微博……</source>
        <translation>Cancelling the scheduled post…</translation>
    </message>
    <message>
        <source>MM月dd日 HH:mm</source>
        <translation>MM/dd HH:mm</translation>
    </message>
</context>
<context>
    <name>quillet::TTimelinePage</name>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>刷新（F5）</source>
        <translation>Refresh (F5)</translation>
    </message>
    <message>
        <source>发博</source>
        <translation>New status</translation>
    </message>
    <message>
        <source>主页</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>发表成功！</source>
        <translation>Posted!</translation>
    </message>
    <message>
        <source>更新时间线……</source>
        <translation>Updating the timeline…</translation>
    </message>
    <message>
        <source>刷新失败：服务器没有给出时间线。</source>
        <translation>Refresh failed: the server gave no timeline.</translation>
    </message>
    <message>
        <source>无法连接服务器：显示的是5分钟内保存的时间线。</source>
        <translation>Cannot reach the server: showing the timeline saved in the last 5 minutes.</translation>
    </message>
    <message>
        <source>更新成功！</source>
        <translation>Updated!</translation>
    </message>
    <message>
        <source>定时发表</source>
        <translation>Schedule</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>请选择要发表的账号！</source>
        <translation>Choose the accounts to post to!</translation>
    </message>
    <message>
        <source>无法连接服务器：微博已放入发件箱，恢复连接后自动发送。</source>
        <translation>Cannot reach the server: the post is in the outbox and goes out by itself once the server answers again.</translation>
    </message>
</context>
<context>
    <name>quillet::TUserViewer</name>
    <message>
        <source>关注数：</source>
        <translation>Following: </translation>
    </message>
    <message>
        <source>粉丝数：</source>
        <translation>Followers: </translation>
    </message>
    <message>
        <source>简介：</source>
        <translation>About:</translation>
    </message>
    <message>
        <source>简介</source>
        <translation>About</translation>
    </message>
    <message>
        <source>微博</source>
        <translation>Statuses</translation>
    </message>
    <message>
        <source>关注</source>
        <translation>Following</translation>
    </message>
    <message>
        <source>粉丝</source>
        <translation>Followers</translation>
    </message>
</context>
<context>
    <name>quillet::TUsersViewer</name>
    <message>
        <source>关注数：</source>
        <translation>Following: </translation>
    </message>
    <message>
        <source>  |  粉丝数：</source>
        <translation>  |  Followers: </translation>
    </message>
</context>
</TS>
